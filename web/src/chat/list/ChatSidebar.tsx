// The chat sidebar: the new-chat button, the folder tree of stored chats (or search results), the
// chat and folder menus opened at the pointer (or from the keyboard), moving by drag and drop or
// through the folder picker, export and share, and the entry to auto-organise.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { createPortal } from "react-dom";
import { SidebarAccountFooter } from "../../account/signin/SidebarAccountFooter";
import { logDiagnostic } from "../../diagnostics/diagnosticsLog";
import { useLocale } from "../../i18n/LocaleProvider";
import { Button, IconButton, menuListKeyDown, showAlert, showToast } from "../../ui";
import { useChat, useChatSummaries } from "../provider/ChatProvider";
import { useShownAfterFrame } from "../../ui/shownAfterFrame";
import { defaultSharedContextStore } from "../../sharedContext/packs";
import { fetchPageText } from "../../sharedContext/pageFetch";
import { SharedContextDialog } from "../../sharedContext/lazyDialog";
import { categoryPathKey, UNCATEGORIZED_KEY } from "../store/categoryPath";
import type { ChatSummary } from "../store/chatStore";
import {
  buildCategoryTree,
  countChatsUnder,
  folderLabel,
  isBucket,
  isFolderOpen,
  pickerFolders,
  readOpenState,
  validateFolderMove,
  writeOpenState,
  openStateKey,
  type CategoryFolderNode,
  type OpenState,
} from "../store/folderTree";
import { SidebarDialogs } from "./lazyDialogs";
import { moveWithNotice, type SidebarDialog } from "./movePicker";
import { RowList, type RowActions } from "./SidebarRows";
import { dropKey, searchRows, treeRows } from "./sidebarRows";
import { CHAT_MENU_SIZE, exportFileName, exportMarkdown, FOLDER_MENU_SIZE, placeAtPointer, searchChats, shareText } from "./sidebarText";
import { displayChatTitle } from "../pipeline/titles";

/** The typed search applies this long after the last key stroke. */
export const SEARCH_DEBOUNCE_MS = 150;
/** A drag starts once the pointer has moved this far from where it was pressed. */
export const DRAG_START_PX = 8;
/** A touch or pen held this long without moving opens the chat's actions. */
export const LONG_PRESS_MS = 520;
export const LONG_PRESS_SLOP_PX = 12;

type Subject = { chat: ChatSummary } | { folder: CategoryFolderNode };

interface MenuItemSpec {
  label: string;
  onSelect: () => void;
  disabled?: boolean;
  title?: string;
  destructive?: boolean;
  aria?: string;
}

interface OpenMenu {
  /** The menu's accessible name. */
  label: string;
  header: string;
  hint?: string;
  items: MenuItemSpec[];
  x: number;
  y: number;
  size: { width: number; height: number };
  /** Shown as a bottom sheet (touch), not at the pointer. */
  sheet?: boolean;
  /** Where the focus goes back when the menu closes. */
  returnFocus: Element | null;
}

export interface ChatSidebarProps {
  onOpenSettings?: () => void;
  onOpenScheduleForChat?: (chatId: string) => void;
  /** Given only while skills are on: the "Skills" button below the new-chat button. */
  onOpenSkills?: () => void;
  /** The "Scheduled tasks" button below the new-chat button (the screen of the open chat). */
  onOpenScheduledTasks?: () => void;
  onNewChat?: () => void;
  onDismiss?: () => void;
}

function PointerMenu({ menu, onClose }: { menu: OpenMenu; onClose: (refocus: boolean) => void }) {
  const box = useRef<HTMLDivElement | null>(null);
  const [place, setPlace] = useState(() => placeAtPointer(menu.x, menu.y, menu.size, { width: window.innerWidth, height: window.innerHeight }));
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    if (r.width > 0 && r.height > 0) setPlace(placeAtPointer(menu.x, menu.y, { width: r.width, height: r.height }, { width: window.innerWidth, height: window.innerHeight }));
    el.querySelector<HTMLButtonElement>('[role="menuitem"]:not(:disabled)')?.focus({ preventScroll: true });
  }, [menu]);
  useEffect(() => {
    const down = (e: MouseEvent) => {
      if (!box.current?.contains(e.target as Node)) onClose(false);
    };
    document.addEventListener("mousedown", down);
    return () => document.removeEventListener("mousedown", down);
  }, [onClose]);
  return createPortal(
    <div
      ref={box}
      role="menu"
      aria-label={menu.label}
      className={`ui-menu sidebar-menu${menu.sheet ? " sidebar-menu-sheet" : ""}`}
      data-testid="sidebar-menu"
      style={menu.sheet ? undefined : { top: place.top, left: place.left }}
      onKeyDown={(e) => menuListKeyDown(e, box.current, () => onClose(true))}
    >
      <div className="sidebar-menu-header">
        <span className="sidebar-menu-title">{menu.header}</span>
        {menu.hint && <span className="sidebar-menu-hint">{menu.hint}</span>}
      </div>
      {menu.items.map((item) => (
        <button
          key={item.label}
          type="button"
          role="menuitem"
          tabIndex={-1}
          disabled={item.disabled}
          title={item.title}
          aria-label={item.aria}
          className={`ui-menu-item${item.destructive ? " ui-menu-item-danger" : ""}`}
          onClick={() => {
            onClose(false);
            item.onSelect();
          }}
        >
          <span>{item.label}</span>
        </button>
      ))}
    </div>,
    document.body,
  );
}

function download(name: string, text: string): void {
  const url = URL.createObjectURL(new Blob([text], { type: "text/markdown;charset=utf-8" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

export function ChatSidebar({ onOpenSettings, onOpenScheduleForChat, onOpenSkills, onOpenScheduledTasks, onNewChat, onDismiss }: ChatSidebarProps) {
  const { t, locale } = useLocale();
  const chat = useChat();
  const summaries = useChatSummaries();
  const [openState, setOpenState] = useState<OpenState>(() => readOpenState());
  const [query, setQuery] = useState("");
  const [menu, setMenu] = useState<OpenMenu | null>(null);
  const [dialog, setDialog] = useState<SidebarDialog | null>(null);
  const [drag, setDrag] = useState<{ subject: Subject; x: number; y: number; target: string | null } | null>(null);
  const [sharedFolder, setSharedFolder] = useState<CategoryFolderNode | null>(null);
  const swallowClick = useRef(false);

  const tree = useMemo(() => buildCategoryTree(summaries, chat.emptyCategoryFolders), [summaries, chat.emptyCategoryFolders]);
  const results = useMemo(() => (query.trim() ? searchChats(summaries, query, locale) : null), [summaries, query, locale]);
  const rows = useMemo(() => (results ? searchRows(results) : treeRows(tree, openState)), [results, tree, openState]);

  const storeOpen = useCallback((patch: OpenState) => {
    setOpenState((cur) => {
      const next = { ...cur, ...patch };
      writeOpenState(next);
      return next;
    });
  }, []);

  // The open chat stays in view: when it lands in a folder (auto-organise, filing after a reply),
  // that folder and the ones above it open. Folders the user opened or closed keep their state.
  const activePath = summaries.find((s) => s.id === chat.activeId)?.categoryPath;
  const activeKey = activePath && activePath.length > 0 ? categoryPathKey(activePath) : "";
  useEffect(() => {
    if (!activePath || activePath.length === 0) return;
    const patch: OpenState = {};
    for (let depth = 1; depth <= activePath.length; depth++) {
      const p = activePath.slice(0, depth);
      if (!isFolderOpen(openState, p)) patch[openStateKey(p)] = true;
    }
    if (Object.keys(patch).length > 0) storeOpen(patch);
  }, [activeKey]); // eslint-disable-line react-hooks/exhaustive-deps

  const closeMenu = useCallback(
    (refocus: boolean) => {
      setMenu((m) => {
        if (refocus && m?.returnFocus instanceof HTMLElement) m.returnFocus.focus();
        return null;
      });
    },
    [setMenu],
  );

  // ---- actions on chats and folders

  const latest = useRef({ chat, t, onDismiss, onOpenScheduleForChat, tree, openState });
  latest.current = { chat, t, onDismiss, onOpenScheduleForChat, tree, openState };

  const exportChat = async (s: ChatSummary) => {
    try {
      const messages = await chat.getChatMessages(s.id);
      download(exportFileName(s.title, s.id), exportMarkdown(s.id, s.title, messages, Date.now()));
    } catch (err) {
      logDiagnostic("error", "export chat failed", err instanceof Error ? err.message : String(err));
    }
  };

  const shareChat = async (s: ChatSummary) => {
    try {
      const text = shareText(s.title, await chat.getChatMessages(s.id));
      const nav = navigator as Navigator & { share?: (data: { text: string; title?: string }) => Promise<void> };
      if (typeof nav.share === "function") {
        try {
          await nav.share({ title: s.title, text });
          return;
        } catch (err) {
          if (err instanceof DOMException && err.name === "AbortError") return;
        }
      }
      await navigator.clipboard.writeText(text);
      showToast(t("sidebar.shareCopied"));
    } catch (err) {
      logDiagnostic("error", "share chat failed", err instanceof Error ? err.message : String(err));
    }
  };

  const chatMenuItems = (s: ChatSummary): MenuItemSpec[] => {
    const items: MenuItemSpec[] = [];
    if (onOpenScheduleForChat)
      items.push({
        label: t("chat.scheduleTask"),
        onSelect: () => {
          chat.selectChat(s.id);
          onOpenScheduleForChat(s.id);
        },
      });
    items.push(
      { label: t("chat.share"), onSelect: () => void shareChat(s) },
      { label: t("folder.moveChat"), onSelect: () => setDialog({ kind: "moveChat", chat: s }) },
      { label: t("chat.rename"), onSelect: () => setDialog({ kind: "renameChat", chat: s }) },
      { label: t("chat.archive"), onSelect: () => {}, disabled: true, title: t("chat.comingSoon") },
      { label: t("chat.export"), onSelect: () => void exportChat(s) },
      { label: t("chat.delete"), onSelect: () => setDialog({ kind: "deleteChat", chat: s }), destructive: true },
    );
    return items;
  };

  const folderMenuItems = (node: CategoryFolderNode): MenuItemSpec[] => {
    const bucket = isBucket(node);
    const items: MenuItemSpec[] = [];
    if (!bucket)
      items.push({
        label: t("folder.newChat"),
        aria: t("folder.newChatAria"),
        onSelect: () => {
          chat.startNewChatInFolder(node.path);
          onDismiss?.();
        },
      });
    if (node.path.length === 1) items.push({ label: t("folder.newSubfolder"), onSelect: () => setDialog({ kind: "newSubfolder", parent: node }) });
    if (!bucket && onOpenScheduleForChat)
      items.push({
        label: t("folder.scheduleTask"),
        onSelect: () => {
          void chat.ensureScheduleHubChat(node.path, t("schedule.hubChatTitle")).then((id) => id && onOpenScheduleForChat(id));
        },
      });
    if (!bucket) {
      items.push({ label: t("sharedContext.menuOpen"), onSelect: () => setSharedFolder(node) });
      items.push({ label: t("folder.rename"), onSelect: () => setDialog({ kind: "renameFolder", node }) });
      items.push({ label: t("folder.moveFolder"), onSelect: () => setDialog({ kind: "moveFolder", node }) });
    }
    if (countChatsUnder(node) > 0) items.push({ label: t("folder.deleteFolder"), onSelect: () => setDialog({ kind: "deleteFolder", node }), destructive: true });
    return items;
  };

  const openChatMenu = (s: ChatSummary, at: { x: number; y: number }, sheet = false) =>
    setMenu({ label: `${t("chat.moreActions")}${t("common.colon")}${displayChatTitle(s.title, t)}`, header: displayChatTitle(s.title, t), items: chatMenuItems(s), ...at, size: CHAT_MENU_SIZE, sheet, returnFocus: document.activeElement });
  const openFolderMenu = (node: CategoryFolderNode, at: { x: number; y: number }) => {
    if (isBucket(node) && node.chats.length === 0) return;
    const header = isBucket(node) ? t("folder.uncategorized") : folderLabel(node.path);
    setMenu({
      label: t("sidebar.folderActions", { name: header }),
      header,
      hint: t("folder.deleteMenuHint", { count: countChatsUnder(node) }),
      items: folderMenuItems(node),
      ...at,
      size: FOLDER_MENU_SIZE,
      returnFocus: document.activeElement,
    });
  };
  const menuOpeners = useRef({ openChatMenu, openFolderMenu });
  menuOpeners.current = { openChatMenu, openFolderMenu };

  // ---- drag and drop, long press

  const dropAllowed = useCallback((subject: Subject, key: string | null): boolean => {
    if (key === null) return false;
    const path = key === UNCATEGORIZED_KEY ? [] : key.split("\u0001");
    if ("chat" in subject) return key !== dropKey(subject.chat.categoryPath);
    return validateFolderMove(subject.folder.path, path) === null;
  }, []);

  // The click that ends a long press or a drag is not a tap on the row. It follows the release
  // in the same turn when it comes at all, so the flag lasts only until the turn after it.
  const swallowClickOfRelease = useCallback((released: boolean) => {
    swallowClick.current = true;
    const clear = () => {
      window.removeEventListener("pointerup", clear, true);
      window.removeEventListener("pointercancel", clear, true);
      setTimeout(() => (swallowClick.current = false), 0);
    };
    if (released) clear();
    else {
      window.addEventListener("pointerup", clear, true);
      window.addEventListener("pointercancel", clear, true);
    }
  }, []);

  const pointerDown = useCallback(
    (e: ReactPointerEvent<HTMLElement>, subject: Subject) => {
      if ((e.target as HTMLElement).closest(".chat-row-menu, .sidebar-folder-chevron")) return;
      const start = { x: e.clientX, y: e.clientY };
      if (e.pointerType === "touch" || e.pointerType === "pen") {
        if (!("chat" in subject)) return;
        let moved = false;
        const timer = setTimeout(() => {
          cleanup();
          if (moved) return;
          swallowClickOfRelease(false);
          menuOpeners.current.openChatMenu(subject.chat, start, true);
        }, LONG_PRESS_MS);
        const move = (ev: PointerEvent) => {
          if (Math.hypot(ev.clientX - start.x, ev.clientY - start.y) > LONG_PRESS_SLOP_PX) {
            moved = true;
            cleanup();
          }
        };
        const cleanup = () => {
          clearTimeout(timer);
          window.removeEventListener("pointermove", move);
          window.removeEventListener("pointerup", cleanup);
          window.removeEventListener("pointercancel", cleanup);
        };
        window.addEventListener("pointermove", move);
        window.addEventListener("pointerup", cleanup);
        window.addEventListener("pointercancel", cleanup);
        return;
      }
      if (e.button !== 0) return;
      if ("folder" in subject && isBucket(subject.folder)) return;
      let dragging = false;
      let target: string | null = null;
      const targetAt = (x: number, y: number): string | null => {
        const el = document.elementFromPoint(x, y)?.closest<HTMLElement>("[data-folder-drop]");
        const key = el?.dataset.folderDrop ?? null;
        return key !== null && dropAllowed(subject, key) ? key : null;
      };
      const end = () => {
        window.removeEventListener("pointermove", move);
        window.removeEventListener("pointerup", up);
        window.removeEventListener("pointercancel", cancel);
        window.removeEventListener("keydown", key, true);
        document.body.classList.remove("sidebar-folder-dragging");
        setDrag(null);
      };
      const move = (ev: PointerEvent) => {
        if (!dragging) {
          if (Math.hypot(ev.clientX - start.x, ev.clientY - start.y) < DRAG_START_PX) return;
          dragging = true;
          document.body.classList.add("sidebar-folder-dragging");
        }
        target = targetAt(ev.clientX, ev.clientY);
        setDrag({ subject, x: ev.clientX, y: ev.clientY, target });
      };
      const up = (ev: PointerEvent) => {
        const was = dragging;
        end();
        if (!was) return;
        swallowClickOfRelease(true);
        const key = targetAt(ev.clientX, ev.clientY);
        if (key === null) return;
        const { chat: c, t: tr } = latest.current;
        void moveWithNotice(c, tr, subject, key === UNCATEGORIZED_KEY ? [] : key.split("\u0001"));
      };
      const cancel = () => end();
      const key = (ev: KeyboardEvent) => {
        if (ev.key !== "Escape" || !dragging) return;
        ev.preventDefault();
        ev.stopPropagation();
        end();
      };
      window.addEventListener("pointermove", move);
      window.addEventListener("pointerup", up);
      window.addEventListener("pointercancel", cancel);
      window.addEventListener("keydown", key, true);
    },
    [dropAllowed, swallowClickOfRelease],
  );

  const actions = useMemo<RowActions>(
    () => ({
      openChat: (s) => {
        if (swallowClick.current) {
          swallowClick.current = false;
          return;
        }
        const { chat: c, onDismiss: dismiss } = latest.current;
        void c.refreshSessions();
        c.selectChat(s.id);
        dismiss?.();
      },
      toggleFolder: (node) => {
        const open = latest.current.openState;
        const key = openStateKey(node.path);
        const cur = typeof open[key] === "boolean" ? open[key] : node.path.length >= 2;
        storeOpen({ [key]: !cur });
      },
      targetFolder: (node) => {
        if (swallowClick.current) {
          swallowClick.current = false;
          return;
        }
        latest.current.chat.toggleNewChatTargetCategoryPath(isBucket(node) ? [] : node.path);
      },
      chatMenu: (s, at) => menuOpeners.current.openChatMenu(s, at),
      folderMenu: (node, at) => menuOpeners.current.openFolderMenu(node, at),
      pointerDown,
    }),
    [pointerDown, storeOpen],
  );

  // ---- header

  const target = chat.newChatTargetCategoryPath;
  const targetKey = target === null ? null : target.length === 0 ? UNCATEGORIZED_KEY : categoryPathKey(target);
  const newChatHint = target === null ? t("chat.newChatFresh") : target.length === 0 ? t("chat.newChatUncategorized") : t("chat.newChatTarget", { path: target.join(" → ") });
  const newChat = () => {
    try {
      chat.createChat();
      onNewChat?.();
    } catch (err) {
      const text = err instanceof Error ? err.message : "";
      logDiagnostic("error", "Sidebar createChat", text);
      void showAlert(t("sidebar.newChatFailed"), text || t("sidebar.newChatFailedDetail"));
    }
  };

  const setAllOpen = (open: boolean) => {
    const patch: OpenState = {};
    for (const f of pickerFolders(tree)) patch[openStateKey(f.path)] = open;
    const bucket = tree.children.find(isBucket);
    if (bucket && bucket.children.length > 0) patch[UNCATEGORIZED_KEY] = open;
    storeOpen(patch);
  };

  const progress = chat.autoOrganizeProgress;
  const hasChats = summaries.length > 0;
  const searching = query.trim() !== "";
  const draftOpen = chat.activeId !== null && chat.draftIds.includes(chat.activeId);
  // The chat a reply is being written for is marked from the frame after the send's first paint.
  const generatingId = useShownAfterFrame(chat.isSending ? chat.streamingChatId : null, null);

  const dragSubject = drag?.subject;
  const dragLabel = dragSubject ? ("chat" in dragSubject ? dragSubject.chat.title : dragSubject.folder.segment) : "";

  return (
    <nav className="chat-list" aria-label={t("folder.conversations")}>
      <Button variant="primary" icon="plus" className="new-chat" title={newChatHint} onClick={newChat}>
        {t("nav.newChat")}
      </Button>
      {onOpenSkills && (
        <Button variant="ghost" className="sidebar-skills" onClick={onOpenSkills}>
          {t("nav.skills")}
        </Button>
      )}
      {onOpenScheduledTasks && (
        <Button variant="ghost" className="sidebar-skills sidebar-scheduled" onClick={onOpenScheduledTasks}>
          {t("nav.scheduledTasks")}
        </Button>
      )}
      <div className="sidebar-heading">
        <span className="sidebar-heading-title">{t("folder.conversations")}</span>
        <Button
          size="sm"
          variant="ghost"
          className="sidebar-organize"
          disabled={!hasChats || progress !== null}
          title={chat.effectiveTaskModel ? t("sidebar.autoOrganizeHint") : t("sidebar.autoOrganizeNeedTask")}
          onClick={() => setDialog({ kind: "organize" })}
        >
          {t("folder.autoOrganize")}
        </Button>
      </div>
      <SidebarSearch onQuery={setQuery} />
      <div className="sidebar-folder-tools">
        <Button size="sm" variant="ghost" disabled={!hasChats || searching} aria-label={t("folder.expandAllAria")} onClick={() => setAllOpen(true)}>
          {t("folder.expandAll")}
        </Button>
        <Button size="sm" variant="ghost" disabled={!hasChats || searching} aria-label={t("folder.collapseAllAria")} onClick={() => setAllOpen(false)}>
          {t("folder.collapseAll")}
        </Button>
      </div>
      {progress && (
        <div className="sidebar-organizing" role="status">
          <span>{t("folder.organizing", { current: progress.current, total: progress.total })}</span>
          <Button size="sm" variant="secondary" onClick={chat.stopAutoOrganize}>
            {t("folder.stop")}
          </Button>
        </div>
      )}
      {draftOpen && (
        <div className="chat-list-item active chat-list-draft" aria-current="true">
          <span className="chat-open">
            <span className="chat-title">{t("chat.newChat")}</span>
          </span>
        </div>
      )}
      {!hasChats && chat.emptyCategoryFolders.length === 0 ? (
        // Until the folder's chats have been listed once, nothing is said about them.
        chat.summariesListed ? <p className="chat-list-empty">{t("chat.noChatsYet")}</p> : null
      ) : searching && rows.length === 0 ? (
        <p className="chat-list-empty">{t("folder.searchNoMatches")}</p>
      ) : (
        <RowList rows={rows} activeId={chat.activeId} generatingId={generatingId} targetKey={searching ? null : targetKey} actions={actions} resetKey={query} />
      )}
      <SidebarAccountFooter
        onOpenSettings={
          onOpenSettings &&
          (() => {
            setMenu(null);
            onDismiss?.();
            onOpenSettings();
          })
        }
        onSignedOut={onNewChat}
      />
      {menu && <PointerMenu menu={menu} onClose={closeMenu} />}
      <SidebarDialogs dialog={dialog} onClose={() => setDialog(null)} tree={tree} onOpenFolder={(p) => storeOpen({ [openStateKey(p)]: true })} />
      {sharedFolder && (
        <SharedContextDialog
          open
          path={sharedFolder.path}
          store={defaultSharedContextStore()}
          fetchPage={fetchPageText}
          hasSubfolders={sharedFolder.children.length > 0}
          onClose={() => setSharedFolder(null)}
        />
      )}
      {drag &&
        createPortal(
          <div className="sidebar-drag-preview" style={{ left: drag.x + 14, top: drag.y + 10 }} aria-hidden="true">
            <span className="sidebar-drag-title">{dragLabel}</span>
            <span className="sidebar-drag-kind">{dragSubject && "chat" in dragSubject ? t("folder.dragPreviewChat") : t("folder.dragPreviewFolder")}</span>
          </div>,
          document.body,
        )}
      {drag?.target && <DropHighlight target={drag.target} />}
    </nav>
  );
}

/**
 * The search box: it keeps the typed text to itself (a key stroke renders only the box) and hands
 * the text on once typing pauses; Escape clears it and leaves the box.
 */
function SidebarSearch({ onQuery }: { onQuery: (q: string) => void }) {
  const { t } = useLocale();
  const [text, setText] = useState("");
  const box = useRef<HTMLInputElement | null>(null);
  useEffect(() => {
    const timer = setTimeout(() => onQuery(text), SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [text, onQuery]);
  const clear = () => {
    setText("");
    onQuery("");
  };
  return (
    <div className="sidebar-search">
      <input
        ref={box}
        type="search"
        className="ui-input sidebar-search-input"
        aria-label={t("folder.searchPlaceholder")}
        placeholder={t("folder.searchPlaceholder")}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key !== "Escape") return;
          e.preventDefault();
          clear();
          box.current?.blur();
        }}
      />
      {text !== "" && <IconButton label={t("folder.searchClearAria")} icon="close" size="sm" variant="ghost" onClick={clear} />}
    </div>
  );
}

/** Marks the folder under the pointer that takes the drop. */
function DropHighlight({ target }: { target: string }) {
  useEffect(() => {
    const els = Array.from(document.querySelectorAll<HTMLElement>("[data-folder-drop]")).filter((el) => el.dataset.folderDrop === target);
    for (const el of els) el.classList.add("sidebar-drop-target");
    return () => {
      for (const el of els) el.classList.remove("sidebar-drop-target");
    };
  }, [target]);
  return null;
}
