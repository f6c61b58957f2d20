// A store failure because the disk that holds the data folder is full (or the user's quota on it
// is used up): the operating system's texts for those errors, as the native store passes them on.
const DISK_FULL = /\(os error (?:28|122)\)|No space left on device|Disk quota exceeded/;

export function isDiskFull(err: unknown): boolean {
  const text = typeof err === "string" ? err : err instanceof Error ? err.message : "";
  return DISK_FULL.test(text);
}
