// Why an attached file was refused before it was read: each refusal carries the key of its text
// for the user (both languages) beside the English message that goes to the diagnostics log.

export type RefusalKind = "bomb_size" | "bomb_ratio" | "unchecked" | "encrypted" | "too_slow" | "picture_pixels";

const TEXT_KEYS: Record<RefusalKind, string> = {
  bomb_size: "alert.attachBombSizeBody",
  bomb_ratio: "alert.attachBombRatioBody",
  unchecked: "alert.attachPdfUncheckedBody",
  encrypted: "alert.attachPdfEncryptedBody",
  too_slow: "alert.attachPdfTooSlowBody",
  picture_pixels: "alert.attachPicturePixelsBody",
};

export class FileRefusedError extends Error {
  readonly textKey: string;
  constructor(
    readonly kind: RefusalKind,
    message: string,
    readonly textValues: Record<string, string | number> = {},
  ) {
    super(message);
    this.name = "FileRefusedError";
    this.textKey = TEXT_KEYS[kind];
  }
}

export function isFileRefusedError(err: unknown): err is FileRefusedError {
  return err instanceof FileRefusedError;
}

export const ratioBomb = (ratio: number, detail: string) =>
  new FileRefusedError("bomb_ratio", `A compressed part of the file expands more than ${ratio} times (a decompression bomb; ${detail}); it was not attached.`, { ratio });

export const unchecked = (detail: string) =>
  new FileRefusedError("unchecked", `The PDF could not be checked before reading (${detail}); it was not attached.`);

export const encrypted = () => new FileRefusedError("encrypted", "The PDF is encrypted, so its contents cannot be checked before reading; it was not attached.");

export const tooSlow = (seconds: number) =>
  new FileRefusedError("too_slow", `Reading the PDF took longer than ${seconds} s; it was not attached.`, { seconds });

export const picturePixels = (width: number, height: number, megapixels: number) =>
  new FileRefusedError(
    "picture_pixels",
    `The picture is ${width} × ${height} pixels, more than the ${megapixels} megapixels that can be opened safely; it was not attached.`,
    { width, height, megapixels },
  );

/** A refusal as it crosses from a worker (a plain object) and back into an error. */
export interface RefusalRecord {
  kind: RefusalKind;
  message: string;
  textValues: Record<string, string | number>;
}

export const refusalRecord = (e: FileRefusedError): RefusalRecord => ({ kind: e.kind, message: e.message, textValues: e.textValues });
export const refusalFromRecord = (r: RefusalRecord) => new FileRefusedError(r.kind, r.message, r.textValues);
