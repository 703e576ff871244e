/** The application's version, the same as the native program's. */
export const APP_VERSION = '0.3.0';

/** Shown as the example in the API address field. */
export const EXAMPLE_API_ADDRESS = 'https://api.tarvix.app';
