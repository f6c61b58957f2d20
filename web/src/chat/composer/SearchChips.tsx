// The search controls beside the composer: the web addresses of the draft with the fetch state of
// each while a message is sent, and the research persona of the open chat.
import { useLocale } from "../../i18n/LocaleProvider";
import { Chip, Select, type ChipTone } from "../../ui";
import { useChat } from "../provider/ChatProvider";
import type { UrlFetchStatus } from "../../search";
import { detectLinks } from "../../search/links";

const STATE_KEYS: Record<UrlFetchStatus["status"] | "willFetch", string> = {
  willFetch: "urlFetch.composer.willFetch",
  pending: "urlFetch.composer.willFetch",
  fetching: "urlFetch.composer.fetching",
  ok: "urlFetch.composer.ok",
  failed: "urlFetch.composer.failed",
};

const TONES: Record<UrlFetchStatus["status"] | "willFetch", ChipTone> = {
  willFetch: "neutral",
  pending: "neutral",
  fetching: "accent",
  ok: "success",
  failed: "danger",
};

export function LinkChips({ draft }: { draft: string }) {
  const { t } = useLocale();
  const chat = useChat();
  const progress = chat.urlFetchProgress;
  const entries: Array<{ address: string; state: UrlFetchStatus["status"] | "willFetch" }> =
    progress.length > 0
      ? progress.map((p) => ({ address: p.displayUrl || p.url, state: p.status }))
      : detectLinks(draft, { attachmentFileNames: chat.pendingAttachments.map((a) => a.fileName) }).map((l) => ({ address: l.raw, state: "willFetch" }));
  if (entries.length === 0) return null;
  return (
    <ul className="link-chips" aria-live="polite" data-testid="link-chips">
      {entries.map((e, i) => {
        const state = t(STATE_KEYS[e.state]);
        return (
          <li key={`${e.address}-${i}`}>
            <Chip tone={TONES[e.state]} title={`${e.address} — ${state}`}>
              {e.address} <span className="link-chip-state">{state}</span>
            </Chip>
          </li>
        );
      })}
    </ul>
  );
}

/** At research depth, the research persona of the open chat (the stored one when offered, else the first). */
export function ResearchPersonaSelect() {
  const { t } = useLocale();
  const chat = useChat();
  const catalog = chat.researchPromptCatalog;
  if (!chat.threadSearchEnabled || chat.threadSearchExperience !== "research" || catalog.length === 0) return null;
  return (
    <label>
      {t("composer.researchPersona")}{" "}
      <Select
        className="ui-select composer-persona"
        aria-label={t("composer.researchPersonaAria")}
        value={catalog.some((p) => p.id === chat.researchPromptId) ? chat.researchPromptId : catalog[0]!.id}
        options={catalog.map((p) => ({ value: p.id, label: p.title, title: p.description }))}
        onChoose={chat.setResearchPromptId}
      />
    </label>
  );
}
