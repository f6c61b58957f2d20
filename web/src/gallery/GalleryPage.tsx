// Every shared component on one page, in the theme and language the address names
// (?theme=light|dark, ?lang=en|zh-CN): the visual reference the end-to-end run photographs.
// Only the test build carries this page.
import { useEffect, useLayoutEffect, useState, type ReactNode } from "react";
import { LocaleProvider, useLocale } from "../i18n/LocaleProvider";
import { applyThemeToDocument, type Theme } from "../theme/themeRules";
import {
  Button,
  Chip,
  ConfirmDialog,
  Dialog,
  EmptyState,
  Icon,
  ICON_NAMES,
  IconButton,
  Menu,
  Notice,
  OverlayHost,
  Progress,
  SelectField,
  Sheet,
  showToast,
  Spinner,
  Tabs,
  TextField,
} from "../ui";
import "./gallery.css";

function themeFromAddress(): Theme {
  return new URLSearchParams(window.location.search).get("theme") === "dark" ? "dark" : "light";
}

function Section({ id, title, children }: { id: string; title: string; children: ReactNode }) {
  return (
    <section className="gallery-section" data-gallery-section={id}>
      <h2>{title}</h2>
      <div className="gallery-row">{children}</div>
    </section>
  );
}

function Gallery() {
  const { t, locale } = useLocale();
  const [theme, setTheme] = useState<Theme>(themeFromAddress);
  const [tab, setTab] = useState("general");
  const [dialog, setDialog] = useState<"none" | "dialog" | "confirm" | "sheet">("none");
  const [title, setTitle] = useState("");
  const [look, setLook] = useState("auto");

  useLayoutEffect(() => applyThemeToDocument(theme), [theme]);
  useEffect(() => {
    document.title = `Velmora — ${theme} — ${locale}`;
  }, [theme, locale]);

  const menuItems = [
    { label: t("chat.copyMarkdown"), icon: "copy" as const, onSelect: () => showToast(t("chat.copied")) },
    { label: t("chat.rename"), icon: "edit" as const, onSelect: () => undefined },
    { label: t("chat.removeResponse"), icon: "trash" as const, destructive: true, onSelect: () => undefined },
  ];

  return (
    <main className="gallery" data-testid="gallery" data-theme-shown={theme} data-locale-shown={locale}>
      <header className="gallery-head">
        <img src="/velmora-logo.svg" alt="" width={40} height={40} />
        <h1>{t("common.appName")}</h1>
        <span className="gallery-spacer" />
        <Button size="sm" onClick={() => setTheme(theme === "dark" ? "light" : "dark")}>
          {theme === "dark" ? t("settings.appearanceLight") : t("settings.appearanceDark")}
        </Button>
      </header>

      <Section id="buttons" title="Button">
        <Button variant="primary" icon="send">
          {t("composer.sendShort")}
        </Button>
        <Button variant="secondary" icon="stop">
          {t("folder.stop")}
        </Button>
        <Button variant="danger" icon="trash">
          {t("chat.delete")}
        </Button>
        <Button variant="ghost" icon="redo">
          {t("chat.regenerate")}
        </Button>
        <Button variant="primary" disabled>
          {t("common.save")}
        </Button>
        <Button variant="secondary" size="sm">
          {t("chat.cancel")}
        </Button>
        <Button variant="primary" size="lg" icon="folder">
          {t("gate.desktopChoose")}
        </Button>
      </Section>

      <Section id="icon-buttons" title="IconButton">
        <IconButton label={t("settings.openHelp")} icon="help" />
        <IconButton label={t("topbar.refreshModels")} icon="refresh" />
        <IconButton label={t("nav.openMenu")} icon="menu" />
        <IconButton label={t("common.close")} icon="close" variant="secondary" />
        <IconButton label={t("chat.queuedMoveUp")} icon="up" size="sm" />
        <IconButton label={t("chat.queuedDelete")} icon="trash" size="sm" disabled />
      </Section>

      <Section id="menu" title="Menu">
        <Menu label={t("chat.moreActions")} items={menuItems} variant="secondary" size="md" />
        <span className="gallery-note">{t("chat.moreActions")}</span>
      </Section>

      <Section id="notices" title="Notice">
        <div className="gallery-stack">
          <Notice tone="info" title={t("localInference.discovery.title")}>
            <p>{t("chat.preparingReply")}</p>
          </Notice>
          <Notice
            tone="warning"
            title={t("localInference.unavailable.title")}
            onDismiss={() => undefined}
            dismissLabel={t("common.close")}
            actions={<Button size="sm">{t("localInference.unavailable.useConfidential")}</Button>}
          >
            <p>{t("localInference.unavailable.body")}</p>
          </Notice>
          <Notice tone="error" title={t("alert.couldNotDeleteChatTitle")} onDismiss={() => undefined} dismissLabel={t("common.close")}>
            <p>{t("alert.newChatNotSavedBody")}</p>
          </Notice>
          <Notice tone="success">
            <p>{t("chat.copied")}</p>
          </Notice>
          <Notice tone="warning" banner>
            <p>{t("slash.unknownCommand")}</p>
          </Notice>
        </div>
      </Section>

      <Section id="toast" title="Toast">
        <Button onClick={() => showToast(t("chat.copied"))}>{t("chat.copy")}</Button>
        <div className="ui-toast ui-toast-success gallery-static-toast">
          <span>{t("chat.copied")}</span>
        </div>
      </Section>

      <Section id="fields" title="TextField · SelectField">
        <div className="gallery-fields">
          <TextField label={t("chat.renameTitle")} placeholder={t("sidebar.chatTitlePlaceholder")} value={title} onChange={(e) => setTitle(e.target.value)} />
          <TextField
            label={t("chat.renameTitle")}
            value={"x".repeat(80)}
            readOnly
            error={t("alert.titleTooLongBody", { max: 72 })}
            hint={t("alert.invalidTitleBody")}
          />
          <SelectField
            label={t("settings.appearance")}
            hint={t("settings.appearanceHint")}
            value={look}
            options={[
              { value: "auto", label: t("settings.appearanceAuto") },
              { value: "light", label: t("settings.appearanceLight") },
              { value: "dark", label: t("settings.appearanceDark") },
            ]}
            onChoose={setLook}
          />
        </div>
      </Section>

      <Section id="tabs" title="Tabs">
        <Tabs
          label={t("nav.settings")}
          value={tab}
          onChange={setTab}
          items={[
            { id: "general", label: t("settings.appearance"), panel: <p>{t("settings.appearanceHint")}</p> },
            { id: "folders", label: t("settings.foldersConversations"), panel: <p>{t("settings.foldersDefaultHint")}</p> },
            { id: "help", label: t("settings.openHelp"), panel: <p>{t("composer.footerHint")}</p> },
          ]}
        />
      </Section>

      <Section id="chips" title="Chip">
        <Chip onClick={() => undefined}>{t("chat.welcomeChipHelp")}</Chip>
        <Chip onClick={() => undefined} disabled>
          {t("chat.welcomeChipNews")}
        </Chip>
        <Chip tone="success" icon="check">
          {t("urlFetch.chip.ok")}
        </Chip>
        <Chip tone="warning" icon="warning">
          {t("urlFetch.chip.fetching")}
        </Chip>
        <Chip tone="danger" icon="error">
          {t("agentTeams.workerChip.failed")}
        </Chip>
        <Chip tone="accent">{t("composer.skillDraft")}</Chip>
        <Chip icon="search">{t("agentTeams.workerChip.running")}</Chip>
      </Section>

      <Section id="empty" title="EmptyState">
        <EmptyState icon="folder" title={t("gate.desktopTitle")} action={<Button variant="primary" icon="folder">{t("gate.desktopChoose")}</Button>}>
          <p>{t("gate.desktopBody")}</p>
        </EmptyState>
      </Section>

      <Section id="progress" title="Spinner · Progress">
        <Spinner label={t("storage.preparing")} />
        <span className="gallery-note">{t("storage.preparing")}</span>
        <div className="gallery-progress">
          <Progress label={t("chat.preparingReply")} value={62} />
          <Progress label={t("chat.preparingReply")} />
        </div>
      </Section>

      <Section id="dialogs" title="Dialog · ConfirmDialog · Sheet">
        <Button onClick={() => setDialog("dialog")}>Dialog</Button>
        <Button onClick={() => setDialog("confirm")}>ConfirmDialog</Button>
        <Button onClick={() => setDialog("sheet")}>Sheet</Button>
        <div className="gallery-static-dialog ui-dialog" aria-hidden="true">
          <div className="ui-dialog-inner">
            <h2 className="ui-dialog-title">{t("chat.removeRoundTitle")}</h2>
            <div className="ui-dialog-description">{t("chat.removeRoundBody")}</div>
            <div className="ui-dialog-actions">
              <span className="ui-button ui-button-secondary ui-button-md">{t("chat.cancel")}</span>
              <span className="ui-button ui-button-danger ui-button-md">{t("chat.delete")}</span>
            </div>
          </div>
        </div>
      </Section>

      <Section id="icons" title="Icon">
        {ICON_NAMES.map((name) => (
          <span key={name} className="gallery-icon" title={name}>
            <Icon name={name} size={20} />
          </span>
        ))}
      </Section>

      <Section id="images" title="velmora-logo · velmora-mark">
        <img src="/velmora-logo.svg" alt="" width={64} height={64} />
        <img src="/velmora-mark.svg" alt="" width={48} height={44} />
        <img src="/velmora-logo-large.png" alt="" width={64} height={64} />
        <img src="/favicon-16x16.png" alt="" width={16} height={16} />
        <img src="/velmora-logo-rect.jpg" alt="" width={240} height={126} />
      </Section>

      <Dialog
        open={dialog === "dialog"}
        title={t("chat.renameTitle")}
        closeLabel={t("common.close")}
        onClose={() => setDialog("none")}
        actions={
          <>
            <Button onClick={() => setDialog("none")}>{t("chat.cancel")}</Button>
            <Button variant="primary" onClick={() => setDialog("none")}>
              {t("common.save")}
            </Button>
          </>
        }
      >
        <TextField label={t("chat.renameTitle")} placeholder={t("sidebar.chatTitlePlaceholder")} />
      </Dialog>
      <ConfirmDialog
        open={dialog === "confirm"}
        title={t("chat.removeResponseTitle")}
        message={<p>{t("chat.removeResponseBody")}</p>}
        confirmLabel={t("chat.delete")}
        cancelLabel={t("chat.cancel")}
        destructive
        onConfirm={() => setDialog("none")}
        onCancel={() => setDialog("none")}
      />
      <Sheet open={dialog === "sheet"} title={t("diagnostics.title")} description={t("diagnostics.bodyDesktop")} closeLabel={t("common.close")} onClose={() => setDialog("none")}>
        <p>{t("diagnostics.empty")}</p>
      </Sheet>
    </main>
  );
}

export function GalleryApp() {
  return (
    <LocaleProvider>
      <Gallery />
      <OverlayHost />
    </LocaleProvider>
  );
}
