// What a PDF may expand to when it is read: the check before reading and pdf.js share these.
export interface PdfCheckLimits {
  /** What the streams text extraction reads may expand to in all. */
  textBytes: number;
  /** Past this output a stream (and the file's text streams together) is judged by its ratio. */
  ratioFloorBytes: number;
  /** The most a stream may expand over its compressed size, past the floor. */
  maxRatio: number;
  /** The largest picture the reader decodes (width × height); the same limit is given to pdf.js. */
  maxImagePixels: number;
  /** What all pictures together may expand to. */
  imageBytes: number;
}

export const PDF_CHECK_LIMITS: PdfCheckLimits = {
  textBytes: 128 * 1024 * 1024,
  ratioFloorBytes: 8 * 1024 * 1024,
  maxRatio: 200,
  maxImagePixels: 25_000_000,
  imageBytes: 1024 * 1024 * 1024,
};
