// Web search, page fetches and the model's web tools: the small API other features use.
export { runSearchAugmentation, researchEnrichment, researchPageAlert, augmentationQualifies, numberHits } from "./augmentation";
export type { SearchAugmentation, AugmentationInput, SendStatusEvent, QueryState, SearchProgressStep } from "./augmentation";
export { clientSearch, serverSearch, researchAdmission } from "./backends";
export type { AdmissionResult } from "./backends";
export { fetchUrlContent, isPublicFetchUrl, htmlToText, detectLinks, fetchMessageLinks, urlFetchFailureAlert, urlFetchLogLine } from "./fetchUrl";
export type { FetchResult, FetchOptions, UrlFetchStatus, DetectedLink, LinkDocumentExtractor, LinkManifest } from "./fetchUrl";
export type { SearchHit } from "./normalize";
export { redactPii } from "./text";
export { effectiveSearchSettings, readSearchSettings, patchSearchSettings, checkClientSearchUrl } from "./settings";
export type { SearchSettings, SearchDepth, SearchRoute } from "./settings";
export { runToolLoop, executeToolCall, webSearchTools, injectMainModelSearchToolsGuidance, withWebSources, SEND_LIMITS } from "./tools";
export type { ToolCall, ToolContext, LoopMessage, StreamOnce, LoopResult } from "./tools";
export { runSendSearch, quotaAlertFor, sendStatusLine, orchestratorUrlFor } from "./sendSearch";
export type { SendSearchRequest, SendSearchResult } from "./sendSearch";
export { searchPermissionExtensions } from "./permissions";
export type { SearchPermissionDeps } from "./permissions";
export { mergeQueryProgress, mergeUrlProgress, queriesSettled, PROGRESS_CLEAR_MS } from "./progress";
export type { QueryProgress } from "./progress";
