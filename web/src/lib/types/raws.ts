// Records of the selection tools: RAW collection and pick ratings.

export type Review = Record<string, unknown>;

export type RawCopyResult = Record<string, unknown>;

export type RatingPreview = Record<string, unknown>;

export type RatingResult = Record<string, unknown>;
