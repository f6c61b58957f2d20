// The error of a hosted request the gateway refused for the session (kept apart from the route,
// which loads with the first confidential send).
export const DEFAULT_CHAT_UNAUTHORIZED = "Your session has expired or is invalid. Sign in again to continue chatting.";

export class ChatUnauthorizedError extends Error {
  constructor(message = DEFAULT_CHAT_UNAUTHORIZED) {
    super(message);
    this.name = "ChatUnauthorizedError";
  }
}
