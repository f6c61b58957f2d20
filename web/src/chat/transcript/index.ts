export { TranscriptView } from "./TranscriptView";
export { ChatTopBar } from "./ChatTopBar";
export { MessageBody } from "./MessageBody";
export { buildSkillDraft, type SkillDraftSeed } from "./skillDraft";
export type {
  ChatTopBarProps,
  ConfidentialEngine,
  LocalModelEntry,
  SaveTurnAsSkill,
  SearchQueryProgressEntry,
  SearchQueryState,
  TranscriptViewProps,
} from "./types";
