// The chat engine's facade.
export * from "./sendJob";
