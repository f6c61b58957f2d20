export const TOKEN_COUNT: number;
export function replyTokens(count?: number): string[] & { words: number };
