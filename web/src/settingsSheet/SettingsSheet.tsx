// The settings sheet: a panel from the right edge with the section column on the left and the
// open section on the right. Each opening starts at the place it was asked for (or General /
// Account) and mounts the forms afresh, so every field starts from storage.
import { useEffect, useState, type ReactNode } from "react";
import { ApiKeysPanel } from "../account/apiKeys/ApiKeysPanel";
import { useAuth } from "../account/session/AuthProvider";
import { SignOutButton } from "../account/signin/SidebarAccountFooter";
import { openAccountPage, requestSignIn } from "../account/signin/requestSignIn";
import { isDesktopRuntime } from "../bridge/runtime";
import { logDiagnostic } from "../diagnostics/diagnosticsLog";
import { LanguageSetting } from "./LanguageSetting";
import { useLocale } from "../i18n/LocaleProvider";
import { AppearanceSetting } from "../theme/AppearanceSetting";
import { Button, Notice, Sheet, Tabs } from "../ui";
import type { SettingsFocus } from "../chat/provider/settingsRequest";
import { useOptionalChat } from "../chat/provider/ChatProvider";
import { readConfidentialMode } from "../chat/route/routeChoice";
import { AboutPanel } from "./AboutPanel";
import { FoldersPanel } from "./FoldersPanel";
import { InferenceHostedPanel } from "./InferenceHostedPanel";
import { InferenceLocalPanel } from "./InferenceLocalPanel";
import { GatewayAttestationPanel } from "./QuorvelAttestationPanel";
import { TeamVaultPanel } from "../vault/TeamVaultPanel";
import { ReplyLimits } from "./ReplyLimits";
import { SearchOverviewPanel, SearchProvidersPanel } from "./WebSearchPanels";
import { AgentTeamsSetting } from "./AgentTeamsSetting";

export type SettingsSection = "general" | "inference" | "models" | "search" | "folders" | "advanced";
export type GeneralTab = "account" | "preferences" | "about";
export type InferenceTab = "local" | "hosted" | "quorvel";
export type SearchTab = "overview" | "providers";

export type { SettingsFocus };

export interface SettingsPlace {
  section: SettingsSection;
  general: GeneralTab;
  inference: InferenceTab;
  search: SearchTab;
}

export const SETTINGS_START: SettingsPlace = { section: "general", general: "account", inference: "hosted", search: "overview" };

const GENERAL_TABS: readonly GeneralTab[] = ["account", "preferences", "about"];
const INFERENCE_TABS: readonly InferenceTab[] = ["local", "hosted", "quorvel"];

/** The place an opening starts at: the request's section and tab, else General / Account. */
export function settingsPlaceFor(focus: SettingsFocus | null | undefined): SettingsPlace {
  if (!focus) return SETTINGS_START;
  switch (focus.category) {
    case "general":
      return { ...SETTINGS_START, section: "general", general: GENERAL_TABS.find((t) => t === focus.sub) ?? SETTINGS_START.general };
    case "inference":
      return { ...SETTINGS_START, section: "inference", inference: INFERENCE_TABS.find((t) => t === focus.sub) ?? SETTINGS_START.inference };
    case "search":
      return { ...SETTINGS_START, section: "search", search: focus.sub === "providers" ? "providers" : "overview" };
    case "advanced":
      // Where the diagnostics log was opened from: closing the log comes back here.
      return { ...SETTINGS_START, section: "advanced" };
  }
}

export { SETTINGS_QUERY_KEYS, settingsFocusFromQuery } from "./settingsQuery";

const SECTIONS: readonly { id: SettingsSection; label: string; desktopOnly?: boolean }[] = [
  { id: "general", label: "settings.general" },
  { id: "inference", label: "settings.inference" },
  { id: "models", label: "settings.modelsApi" },
  { id: "search", label: "settings.webSearch", desktopOnly: true },
  { id: "folders", label: "settings.folders", desktopOnly: true },
  { id: "advanced", label: "settings.advanced" },
];

export interface SettingsSheetProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onOpenDiagnostics: () => void;
  onOpenHelp?: () => void;
  initialFocus?: SettingsFocus | null;
  onInitialFocusConsumed?: () => void;
  /** The desktop data folder in use (null while unknown) and the folder picker. */
  dataFolderPath?: string | null;
  onChangeDataFolder?: () => Promise<boolean>;
}

export function SettingsSheet(props: SettingsSheetProps) {
  const { t } = useLocale();
  if (!props.open) return null;
  return (
    <Sheet open title={t("settings.title")} closeLabel={t("settings.closeAria")} onClose={() => props.onOpenChange(false)} width={760} testId="settings-sheet">
      <SettingsBody {...props} />
    </Sheet>
  );
}

function SettingsBody({
  onOpenChange,
  onOpenDiagnostics,
  onOpenHelp,
  initialFocus,
  onInitialFocusConsumed,
  dataFolderPath,
  onChangeDataFolder,
}: SettingsSheetProps) {
  const { t } = useLocale();
  const [place, setPlace] = useState<SettingsPlace>(() => settingsPlaceFor(initialFocus));
  // The attestation panel is highlighted when the request asked for it (until the user moves on).
  const [highlight, setHighlight] = useState(() => initialFocus?.category === "inference" && !!initialFocus.highlight);
  // A request that arrives while the sheet is open moves it there; either way it is used once.
  useEffect(() => {
    if (!initialFocus) return;
    setPlace(settingsPlaceFor(initialFocus));
    setHighlight(initialFocus.category === "inference" && !!initialFocus.highlight);
    onInitialFocusConsumed?.();
  }, [initialFocus, onInitialFocusConsumed]);
  const close = () => onOpenChange(false);
  const desktop = isDesktopRuntime();
  // The web-search forms follow the search permissions and the route: when either changes they
  // are mounted afresh, so they read the stored settings of the route now in use.
  const chat = useOptionalChat();
  const researchAllowed = chat?.researchSearchAllowed ?? false;
  const searchKey = `${(chat ? chat.confidentialModeEnabled : readConfidentialMode()) ? "remote" : "local"}:${researchAllowed}`;
  const sections = SECTIONS.filter((s) => desktop || !s.desktopOnly);
  const go = (patch: Partial<SettingsPlace>) => {
    setHighlight(false);
    setPlace((p) => ({ ...p, ...patch }));
  };

  let content: ReactNode;
  switch (place.section) {
    case "general":
      content = (
        <Tabs
          label={t("settings.generalSubAria")}
          value={place.general}
          onChange={(id) => go({ general: id as GeneralTab })}
          items={[
            { id: "account", label: t("settings.generalAccountTab"), panel: <AccountPanel onClose={close} /> },
            { id: "preferences", label: t("settings.generalPreferencesTab"), panel: <PreferencesPanel /> },
            { id: "about", label: t("settings.generalAboutTab"), panel: <AboutPanel onOpenHelp={onOpenHelp} onClose={close} /> },
          ]}
        />
      );
      break;
    case "inference":
      content = (
        <Tabs
          label={t("settings.inferenceSubAria")}
          value={place.inference}
          onChange={(id) => go({ inference: id as InferenceTab })}
          items={[
            { id: "local", label: t("settings.inferenceLocalTab"), panel: <InferenceLocalPanel /> },
            { id: "hosted", label: t("settings.inferenceHostedTab"), panel: <InferenceHostedPanel /> },
            { id: "quorvel", label: t("settings.inferenceQuorvelTab"), panel: <GatewayAttestationPanel highlight={highlight} /> },
          ]}
        />
      );
      break;
    case "models":
      content = (
        <section className="settings-block">
          <h3>{t("settings.modelsApi")}</h3>
          <p className="settings-hint">{t("settings.mainModelNote")}</p>
        </section>
      );
      break;
    case "search":
      content = (
        <Tabs
          label={t("settings.searchSubAria")}
          value={place.search}
          onChange={(id) => go({ search: id as SearchTab })}
          items={[
            { id: "overview", label: t("settings.searchOverview"), panel: <SearchOverviewPanel key={searchKey} researchAllowed={researchAllowed} /> },
            { id: "providers", label: t("settings.searchEndpoints"), panel: <SearchProvidersPanel key={searchKey} /> },
          ]}
        />
      );
      break;
    case "folders":
      content = (
        <>
          <FoldersPanel path={dataFolderPath ?? null} onChange={onChangeDataFolder} />
          <TeamVaultPanel />
        </>
      );
      break;
    case "advanced":
      content = (
        <section className="settings-block">
          <h3>{t("settings.diagnosticsHeading")}</h3>
          <p className="settings-hint">{t("settings.diagnosticsBody")}</p>
          <Button
            onClick={() => {
              onOpenDiagnostics();
              close();
            }}
          >
            {t("settings.diagnosticsOpen")}
          </Button>
        </section>
      );
      break;
  }

  return (
    <div className="settings-layout">
      <nav className="settings-sections" aria-label={t("settings.sectionsAria")}>
        {sections.map((s) => (
          <button
            key={s.id}
            type="button"
            className={`settings-section-button${s.id === place.section ? " settings-section-open" : ""}`}
            aria-current={s.id === place.section ? "page" : undefined}
            onClick={() => go({ section: s.id })}
          >
            {t(s.label)}
          </button>
        ))}
      </nav>
      <div className="settings-content" data-testid={`settings-section-${place.section}`}>
        {content}
      </div>
    </div>
  );
}

function AccountPanel({ onClose }: { onClose: () => void }) {
  const { t } = useLocale();
  const auth = useAuth();
  const user = auth.user;
  if (!user) {
    if (!auth.enabled) return <h3>{t("settings.account")}</h3>;
    return (
      <section className="settings-block">
        <h3>{t("settings.account")}</h3>
        <p className="settings-hint">{t("settings.accountSignInHint")}</p>
        <div className="settings-actions">
          <Button
            variant="primary"
            onClick={() => {
              onClose();
              requestSignIn();
            }}
          >
            {t("auth.signIn")}
          </Button>
          <Button
            onClick={() => {
              onClose();
              openAccountPage("/register");
            }}
          >
            {t("auth.register")}
          </Button>
        </div>
      </section>
    );
  }
  return (
    <section className="settings-block">
      <h3>{t("settings.account")}</h3>
      <p>@{user.username ?? ""}</p>
      {user.publicUid && (
        <p>
          {t("settings.accountPublicUid")}
          {t("common.colon")}
          <code>{user.publicUid}</code>
        </p>
      )}
      {user.email && <p>{user.email}</p>}
      <p>{t(user.mfaEnabled ? "settings.accountMfaOn" : "settings.accountMfaOff")}</p>
      <Button
        className="settings-wide"
        onClick={() => {
          onClose();
          openAccountPage("/account/security");
        }}
      >
        {t("settings.accountSecurity")}
      </Button>
      <p className="settings-hint">{t("settings.accountSecurityHint")}</p>
      <ApiKeysPanel />
      {/* As wide as the account-security button above. */}
      <div className="settings-wide-action">
        <SignOutButton onSignedOut={onClose} />
      </div>
    </section>
  );
}

function PreferencesPanel() {
  const { t } = useLocale();
  return (
    <div className="settings-stack">
      <LanguageSetting />
      <AppearanceSetting />
      <section className="settings-block">
        <h3>{t("settings.environment")}</h3>
        <p className="settings-hint">
          {t("settings.envRunningIn", { env: t("nav.envDesktop") })}
          {t("settings.envDesktop")}
        </p>
      </section>
      <ReplyLimits />
      <AgentTeamsSetting />
    </div>
  );
}
