// The chat page: the chat list on the left (a slide-in menu on narrow windows); on the right the
// top bar, the open chat's transcript and the composer.
import { useCallback, useEffect, useState, type ComponentProps } from "react";
import { useLocale } from "../../i18n/LocaleProvider";
import type { SeedRequest } from "../../skills/skillDrafts";
import { Button, Chip, Select } from "../../ui";
import { storedActiveId, useChat, useChatSelector, useChatSummaries, useChatTranscript } from "../provider/ChatProvider";
import { Composer } from "../composer/Composer";
import { LocalMissingNotice } from "../composer/LocalMissingNotice";
import { HostedSetupBanner } from "./HostedSetupBanner";
import { MaintenanceNotice } from "./MaintenanceNotice";
import { ChatSidebar } from "../list/ChatSidebar";
import { buildSkillDraft, ChatTopBar, TranscriptView } from "../transcript";
import { TeamDetail } from "../transcript/TeamDetail";
import { COMPOSER, DEFAULT_LAYOUT, SIDEBAR, readPanelLayout, writePanelLayout, type PanelLayout } from "./panelLayout";
import { ResizeHandle } from "./ResizeHandle";
import { SETTINGS_QUERY_KEYS, settingsFocusFromQuery } from "../../settingsSheet/settingsQuery";
import { DiagnosticsPanel, ScheduledSheet, SettingsSheet, SkillsSheet, UpdateController } from "./lazySheets";
import { onSettingsRequest, type SettingsFocus } from "../provider/settingsRequest";
import { LocalDiscoverySheet } from "./LocalDiscoverySheet";
import { TrustStatusIndicator } from "./TrustStatusIndicator";
import { skillsHubEnabled } from "../../account/identity/serverConfig";

/** Windows narrower than this show the chat list as a slide-in menu. */
export const NARROW_WINDOW_PX = 768;

function useNarrowWindow(): boolean {
  const query = `(max-width: ${NARROW_WINDOW_PX - 1}px)`;
  const read = () => typeof window !== "undefined" && typeof window.matchMedia === "function" && window.matchMedia(query).matches;
  const [narrow, setNarrow] = useState(read);
  useEffect(() => {
    if (typeof window.matchMedia !== "function") return;
    const mq = window.matchMedia(query);
    const on = () => setNarrow(mq.matches);
    mq.addEventListener?.("change", on);
    return () => mq.removeEventListener?.("change", on);
  }, [query]);
  return narrow;
}

/** Local or confidential: the switch the route decision follows. */
export function RouteSwitch() {
  const { t } = useLocale();
  const chat = useChat();
  return (
    <label className="route-switch">
      <span>{t("topbar.inferenceModeLabel")}</span>{" "}
      <Select
        className="ui-select"
        aria-label={t("topbar.inferenceModeLabel")}
        value={chat.confidentialModeEnabled ? "confidential" : "local"}
        options={[
          { value: "local", label: t("topbar.inferenceLocal") },
          { value: "confidential", label: t("topbar.inferenceConfidential") },
        ]}
        onChoose={(v) => chat.setConfidentialModeEnabled(v === "confidential")}
      />
    </label>
  );
}

function TopBarArea({ narrow, onOpenMenu, onOpenSettings }: { narrow: boolean; onOpenMenu(): void; onOpenSettings(focus: SettingsFocus): void }) {
  const chat = useChat();
  const route = chat.resolveInferenceTransportForOperation();
  return (
    <ChatTopBar
      route={chat.confidentialModeEnabled ? "confidential" : "local"}
      narrow={narrow}
      chatModels={chat.chatModels}
      chatModel={chat.chatModel}
      chatModelProvider={chat.chatModelProvider}
      modelCatalog={chat.modelCatalog}
      localModelEntries={chat.localModelEntries}
      localChatEndpointId={chat.localChatEndpointId}
      chatApiError={chat.chatApiError}
      chatApiBase={route.ok ? route.baseUrl : chat.chatApiBaseUrl}
      onSelectModel={chat.setChatModel}
      onSelectLocalEntry={chat.chooseLocalEntry}
      confidentialEngines={chat.confidentialEngines.map((e) => ({
        engine_id: e.engine_id,
        models: e.models ?? (e.model_catalog ?? []).map((m) => m.id),
        healthy: e.healthy !== false,
      }))}
      confidentialEngineId={chat.confidentialEngineId}
      confidentialEnginesError={chat.confidentialEnginesError}
      onSelectEngineModel={chat.chooseEngineModel}
      onRefresh={() => void chat.recheckLocalServers()}
      onOpenHelp={() => chat.openHelpSheet({ mode: "quick" })}
      trustChip={
        <>
          <RouteSwitch />
          <TrustStatusIndicator onOpenSettings={() => onOpenSettings({ category: "inference", sub: chat.confidentialModeEnabled ? "hosted" : "local" })} />
        </>
      }
      onOpenMenu={onOpenMenu}
    />
  );
}

function TranscriptArea({ onSaveAsSkill }: { onSaveAsSkill?: (seed: SeedRequest) => void }) {
  const chat = useChat();
  const { activeMessages } = useChatTranscript();
  const title = useChatSelector((s) => s.summaries.find((c) => c.id === s.activeId)?.title ?? null);
  return (
    <TranscriptView
      activeChatId={chat.activeId}
      chatTitle={title}
      messages={activeMessages}
      isSending={chat.isSending}
      streamingChatId={chat.streamingChatId}
      streamingAssistantMessageId={chat.streamingAssistantMessageId}
      sendStatus={chat.sendStatus}
      searchQueryProgress={chat.searchQueryProgress}
      queuedUserMessages={chat.queuedUserMessages}
      onSend={(text, options) => void chat.sendUserMessage(text, options?.agentTeams !== undefined ? { agentTeams: options.agentTeams } : {})}
      onRegenerate={(id) => void chat.regenerateAssistantMessage(id)}
      onContinue={(id) => void chat.continueAssistantMessage(id)}
      onRemoveResponse={(chatId, id) => chat.removeAssistantMessage(chatId, id)}
      onRemoveRound={(chatId, id) => chat.removeConversationRound(chatId, id)}
      onUpdateQueued={chat.updateQueuedUserMessage}
      onRemoveQueued={chat.removeQueuedUserMessage}
      onMoveQueued={chat.moveQueuedUserMessage}
      onPrefillComposer={chat.prefillComposer}
      renderAgentTeamDetail={(m) => <TeamDetail message={m} />}
      {...(chat.engine.offersSaferWording ? { onSuggestSaferWording: chat.engine.suggestSaferWording } : {})}
      registerPinHandler={chat.registerTranscriptPinHandler}
      registerFirstTextWriter={chat.registerFirstTextWriter}
      tamberloEnabled={onSaveAsSkill !== undefined}
      onSaveAsSkill={
        onSaveAsSkill ? (turn) => onSaveAsSkill({ nonce: Date.now(), draft: buildSkillDraft(turn.userText, turn.assistantText, title) }) : undefined
      }
    />
  );
}

/** The scheduled tasks' sheet with the chat list (read here, so a new list renders only this). */
function ListedScheduledSheet(props: Omit<ComponentProps<typeof ScheduledSheet>, "summaries">) {
  const summaries = useChatSummaries();
  return <ScheduledSheet {...props} summaries={summaries} />;
}

/** The attached skill's chip: its title and "v" + version for a published skill, or the word draft. */
export function skillChipText(skill: { title: string; draft?: boolean; semver?: string }, draftWord: string): string {
  if (skill.draft) return `${skill.title} · ${draftWord}`;
  return skill.semver ? `${skill.title} · v${skill.semver}` : skill.title;
}

export function MainLayout() {
  const { t } = useLocale();
  const narrow = useNarrowWindow();
  const chat = useChat();
  const [menuOpen, setMenuOpen] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [settingsFocus, setSettingsFocus] = useState<SettingsFocus | null>(null);
  const openSettingsAt = useCallback((focus: SettingsFocus) => {
    setSettingsFocus(focus);
    setSettingsOpen(true);
  }, []);
  const consumeSettingsFocus = useCallback(() => setSettingsFocus(null), []);
  // A page address may ask for a settings place once; its parameters are removed when read.
  useEffect(() => {
    const focus = settingsFocusFromQuery(window.location.search);
    if (!focus) return;
    const url = new URL(window.location.href);
    for (const k of SETTINGS_QUERY_KEYS) url.searchParams.delete(k);
    window.history.replaceState(window.history.state, "", url.pathname + url.search + url.hash);
    openSettingsAt(focus);
  }, [openSettingsAt]);
  useEffect(
    () =>
      onSettingsRequest((focus) => {
        setSettingsFocus(focus);
        setSettingsOpen(true);
      }),
    [],
  );
  const [diagnosticsOpen, setDiagnosticsOpen] = useState(false);
  // The log is opened from Settings → Advanced; closing it goes back there.
  const closeDiagnostics = useCallback(
    (open: boolean) => {
      setDiagnosticsOpen(open);
      if (!open) openSettingsAt({ category: "advanced" });
    },
    [openSettingsAt],
  );
  const [layout, setLayout] = useState<PanelLayout>(readPanelLayout);
  const keep = (next: PanelLayout) => {
    setLayout(next);
    writePanelLayout(next);
  };
  const openMenu = () => {
    setMenuOpen(true);
    void chat.refreshSessions();
  };
  // Starting or choosing a chat closes the menu.
  useEffect(() => setMenuOpen(false), [chat.activeId]);
  const skillsOn = skillsHubEnabled(chat.remoteAppConfig);
  const [skillsOpen, setSkillsOpen] = useState(false);
  const [seed, setSeed] = useState<SeedRequest | null>(null);
  const consumeSeed = useCallback(() => setSeed(null), []);
  const [scheduledChatId, setScheduledChatId] = useState<string | null>(null);
  const [scheduledOpen, setScheduledOpen] = useState(false);
  const storedActive = useChatSelector(storedActiveId);
  const openScheduled = () => {
    setScheduledChatId(storedActive?.trim() || null);
    setScheduledOpen(true);
    setMenuOpen(false);
  };
  return (
    <div className={`main-layout${narrow ? " main-layout-narrow" : ""}`} data-testid="main-layout">
      {(!narrow || menuOpen) && (
        <>
          {narrow && <div className="sidebar-backdrop" onClick={() => setMenuOpen(false)} />}
          <aside className={`sidebar${narrow ? " sidebar-menu" : ""}`} style={narrow ? undefined : { width: layout.sidebarWidth }}>
            <ChatSidebar
              onOpenScheduledTasks={openScheduled}
              onOpenSettings={() => setSettingsOpen(true)}
              onOpenScheduleForChat={(id) => {
                setScheduledChatId(id);
                setScheduledOpen(true);
                setMenuOpen(false);
              }}
              onOpenSkills={skillsOn ? () => setSkillsOpen(true) : undefined}
              onNewChat={() => setMenuOpen(false)}
              onDismiss={() => setMenuOpen(false)}
            />
          </aside>
        </>
      )}
      {!narrow && (
        <ResizeHandle
          label={t("nav.resizeSidebar")}
          orientation="vertical"
          value={layout.sidebarWidth}
          min={SIDEBAR.min}
          max={SIDEBAR.max}
          direction={1}
          onChange={(v) => setLayout((l) => ({ ...l, sidebarWidth: v }))}
          onCommit={(v) => keep({ ...layout, sidebarWidth: v })}
          onReset={() => keep({ ...layout, sidebarWidth: DEFAULT_LAYOUT.sidebarWidth })}
        />
      )}
      <section className="chat-column">
        <TopBarArea narrow={narrow} onOpenMenu={openMenu} onOpenSettings={openSettingsAt} />
        <LocalMissingNotice chat={chat} className="route-missing-notice" />
        <TranscriptArea
          onSaveAsSkill={
            skillsOn
              ? (request) => {
                  setSeed(request);
                  setSkillsOpen(true);
                }
              : undefined
          }
        />
        {!narrow && (
          <ResizeHandle
            label={t("composer.resizePrompt")}
            orientation="horizontal"
            value={layout.composerInputHeight ?? COMPOSER.automatic}
            min={COMPOSER.min}
            max={COMPOSER.max}
            direction={-1}
            onChange={(v) => setLayout((l) => ({ ...l, composerInputHeight: v }))}
            onCommit={(v) => keep({ ...layout, composerInputHeight: v })}
            onReset={() => keep({ ...layout, composerInputHeight: null })}
          />
        )}
        <UpdateController.Render props={{}} failed={() => null} />
        <LocalDiscoverySheet onOpenSettings={() => openSettingsAt({ category: "inference", sub: "local" })} />
        <Composer
          inputHeight={narrow ? null : layout.composerInputHeight}
          narrow={narrow}
          onOpenLocalSettings={() => openSettingsAt({ category: "inference", sub: "local" })}
          laterNotices={
            <>
              <HostedSetupBanner onOpenSettings={() => openSettingsAt({ category: "inference", sub: "hosted" })} />
              <MaintenanceNotice />
            </>
          }
          skillChip={
            skillsOn && (
              <div className="composer-skill">
                {chat.pendingSkill ? (
                  <Chip icon="close" aria-label={`${t("composer.removeSkillAria")}${t("common.colon")}${chat.pendingSkill.title}`} onClick={() => chat.engine.setPendingSkill(null)}>
                    {skillChipText(chat.pendingSkill, t("composer.skillDraft"))}
                  </Chip>
                ) : (
                  <Button
                    size="sm"
                    variant="ghost"
                    aria-label={t("composer.attachSkill")}
                    title={t("composer.attachSkillAria")}
                    onClick={() => setSkillsOpen(true)}
                  >
                    {t("composer.attachSkill")}
                  </Button>
                )}
              </div>
            )
          }
        />
      </section>
      {skillsOn && (
        <SkillsSheet
          open={skillsOpen}
          onOpenChange={setSkillsOpen}
          onAttach={(skill) => chat.engine.setPendingSkill(skill)}
          seed={seed}
          onSeedConsumed={consumeSeed}
        />
      )}
      <ListedScheduledSheet
        open={scheduledOpen}
        chatId={scheduledChatId}
        onOpenChange={(o) => {
          setScheduledOpen(o);
          if (!o) setScheduledChatId(null);
        }}
        onTranscriptUpdated={() => void chat.reloadActiveTranscript()}
        chatModel={chat.chatModel}
        chatStorage={chat.chatStorage}
      />
      <SettingsSheet
        open={settingsOpen}
        onOpenChange={setSettingsOpen}
        initialFocus={settingsFocus}
        onInitialFocusConsumed={consumeSettingsFocus}
        onOpenDiagnostics={() => setDiagnosticsOpen(true)}
        onOpenHelp={() => chat.openHelpSheet({ mode: "quick" })}
        dataFolderPath={chat.desktopChatDataPath}
        onChangeDataFolder={chat.chooseDesktopChatFolder}
      />
      <DiagnosticsPanel open={diagnosticsOpen} onOpenChange={closeDiagnostics} />
    </div>
  );
}
