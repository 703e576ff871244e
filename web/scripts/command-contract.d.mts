export const NOT_CALLED_BY_PAGE: string[];
export function pageCommandNames(source: string): string[];
export const AWAITING_NATIVE: string[];
export function compareCommandNames(page: string[], native: string[], awaiting?: string[]): string[];
