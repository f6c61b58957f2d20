// The rows of the sidebar list, drawn only where the view is: folder headers (chevron, name,
// next-chat target), the bucket header and chat rows (title, preview or "Generating…", time).
// Rows are memoised: a row renders again only when its own chat or state changed.
import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type MouseEvent, type PointerEvent } from "react";
import { useLocale } from "../../i18n/LocaleProvider";
import { Icon, IconButton } from "../../ui";
import { UNCATEGORIZED_KEY } from "../store/categoryPath";
import type { ChatSummary } from "../store/chatStore";
import type { CategoryFolderNode } from "../store/folderTree";
import { previewText, relativeTime } from "./sidebarText";
import { displayChatTitle } from "../pipeline/titles";
import { dropKey, indentPx, visibleWindow, type RowSeq } from "./sidebarRows";

export interface RowActions {
  openChat(chat: ChatSummary): void;
  toggleFolder(node: CategoryFolderNode): void;
  targetFolder(node: CategoryFolderNode): void;
  chatMenu(chat: ChatSummary, at: { x: number; y: number }): void;
  folderMenu(node: CategoryFolderNode, at: { x: number; y: number }): void;
  pointerDown(e: PointerEvent<HTMLElement>, subject: { chat: ChatSummary } | { folder: CategoryFolderNode }): void;
}

const menuKey = (e: KeyboardEvent<HTMLElement>) => e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey);
const pointAt = (el: Element) => {
  const r = el.getBoundingClientRect();
  return { x: r.left + 12, y: r.bottom };
};

/** A right click opens the row's menu at the pointer. */
const menuAtPointer = (open: (at: { x: number; y: number }) => void) => (e: MouseEvent) => {
  e.preventDefault();
  open({ x: e.clientX, y: e.clientY });
};

/** The row's menu button (shown while the row is hovered or focused); the menu opens below it. */
function RowMenuButton({ label, onOpen }: { label: string; onOpen: (at: { x: number; y: number }) => void }) {
  return <IconButton label={label} icon="more" size="sm" variant="ghost" className="chat-row-menu" aria-haspopup="menu" onClick={(e) => onOpen(pointAt(e.currentTarget))} />;
}

const ChatRow = memo(function ChatRow({
  chat,
  depth,
  active,
  generating,
  now,
  actions,
}: {
  chat: ChatSummary;
  depth: number;
  active: boolean;
  generating: boolean;
  now: number;
  actions: RowActions;
}) {
  const { t, locale } = useLocale();
  const title = displayChatTitle(chat.title, t);
  return (
    <div
      className={`chat-list-item${active ? " active" : ""}`}
      aria-current={active ? "true" : undefined}
      data-chat-id={chat.id}
      style={{ paddingLeft: indentPx(depth) }}
      onContextMenu={menuAtPointer((at) => actions.chatMenu(chat, at))}
      onPointerDown={(e) => actions.pointerDown(e, { chat })}
    >
      <button
        type="button"
        className="chat-open"
        data-row-focus=""
        onClick={() => actions.openChat(chat)}
        onKeyDown={(e) => {
          if (!menuKey(e)) return;
          e.preventDefault();
          actions.chatMenu(chat, pointAt(e.currentTarget));
        }}
      >
        <span className="chat-row-head">
          <span className="chat-title">{title}</span>
          <span className="chat-time">{relativeTime(chat.updatedAt, now, t, locale)}</span>
        </span>
        <span className="chat-preview">
          {generating ? (
            <>
              <span className="chat-generating-dot" aria-hidden="true" />
              {t("sidebar.generating")}
            </>
          ) : (
            previewText(chat.preview) || t("sidebar.noMessagesYet")
          )}
        </span>
      </button>
      <RowMenuButton label={`${t("chat.moreActions")}${t("common.colon")}${title}`} onOpen={(at) => actions.chatMenu(chat, at)} />
    </div>
  );
});

const FolderRow = memo(function FolderRow({
  node,
  depth,
  open,
  count,
  targeted,
  actions,
}: {
  node: CategoryFolderNode;
  depth: number;
  open: boolean;
  count: number;
  targeted: boolean;
  actions: RowActions;
}) {
  const { t } = useLocale();
  const name = node.segment;
  return (
    <div
      className={`sidebar-folder${targeted ? " sidebar-folder-target" : ""}`}
      data-folder-drop={dropKey(node.path)}
      style={{ paddingLeft: indentPx(depth) }}
      onContextMenu={menuAtPointer((at) => actions.folderMenu(node, at))}
      onPointerDown={(e) => actions.pointerDown(e, { folder: node })}
    >
      <IconButton
        label={open ? t("folder.collapseAria") : t("folder.expandAria")}
        icon="chevronDown"
        size="sm"
        variant="ghost"
        className={`sidebar-folder-chevron${open ? "" : " sidebar-folder-closed"}`}
        aria-expanded={open}
        onClick={() => actions.toggleFolder(node)}
      />
      <button
        type="button"
        className="sidebar-folder-name"
        data-row-focus=""
        title={t("folder.nextChatInFolder")}
        aria-pressed={targeted}
        onClick={() => actions.targetFolder(node)}
        onKeyDown={(e) => {
          if (menuKey(e)) {
            e.preventDefault();
            actions.folderMenu(node, pointAt(e.currentTarget));
          } else if ((e.key === "ArrowRight" && !open) || (e.key === "ArrowLeft" && open)) {
            e.preventDefault();
            actions.toggleFolder(node);
          }
        }}
      >
        <Icon name="folder" />
        <span className="sidebar-folder-label">{name}</span>
        <span className="sidebar-folder-count">{count}</span>
      </button>
      <RowMenuButton label={t("sidebar.folderActions", { name })} onOpen={(at) => actions.folderMenu(node, at)} />
    </div>
  );
});

const BucketRow = memo(function BucketRow({ node, targeted, actions }: { node: CategoryFolderNode; targeted: boolean; actions: RowActions }) {
  const { t } = useLocale();
  return (
    <div
      className={`sidebar-folder sidebar-bucket${targeted ? " sidebar-folder-target" : ""}`}
      data-folder-drop={UNCATEGORIZED_KEY}
      onContextMenu={menuAtPointer((at) => actions.folderMenu(node, at))}
    >
      <button
        type="button"
        className="sidebar-folder-name"
        data-row-focus=""
        title={t("folder.nextChatHere")}
        aria-pressed={targeted}
        onClick={() => actions.targetFolder(node)}
        onKeyDown={(e) => {
          if (!menuKey(e)) return;
          e.preventDefault();
          actions.folderMenu(node, pointAt(e.currentTarget));
        }}
      >
        <span className="sidebar-folder-label">{t("folder.uncategorized")}</span>
      </button>
    </div>
  );
});

export interface RowListProps {
  rows: RowSeq;
  activeId: string | null;
  generatingId: string | null;
  targetKey: string | null;
  actions: RowActions;
  /** Scroll to the top when this changes (a new search). */
  resetKey?: string;
}

/** How far to read the list's height when the layout gives none (tests without layout). */
const FALLBACK_VIEW_HEIGHT = 800;
const MINUTE = 60_000;

export function RowList({ rows, activeId, generatingId, targetKey, actions, resetKey }: RowListProps) {
  const { t } = useLocale();
  const scroller = useRef<HTMLDivElement | null>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewHeight, setViewHeight] = useState(FALLBACK_VIEW_HEIGHT);
  const [now, setNow] = useState(() => Date.now());
  const pendingFocus = useRef<number | null>(null);

  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), MINUTE);
    return () => clearInterval(timer);
  }, []);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => setViewHeight(el.clientHeight || FALLBACK_VIEW_HEIGHT);
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  useEffect(() => {
    if (scroller.current) scroller.current.scrollTop = 0;
    setScrollTop(0);
  }, [resetKey]);

  const win = visibleWindow(rows, scrollTop, viewHeight);

  // Arrow keys move between rows, also to rows not drawn yet (the list scrolls them into view).
  const focusRow = useCallback(
    (index: number) => {
      const el = scroller.current;
      if (!el || index < 0 || index >= rows.length) return;
      const top = rows.top(index);
      const bottom = rows.top(index + 1);
      if (top < el.scrollTop) el.scrollTop = top;
      else if (bottom > el.scrollTop + el.clientHeight) el.scrollTop = bottom - el.clientHeight;
      setScrollTop(el.scrollTop);
      pendingFocus.current = index;
      const drawn = el.querySelector<HTMLElement>(`[data-row-index="${index}"] [data-row-focus]`);
      if (drawn) {
        drawn.focus();
        pendingFocus.current = null;
      }
    },
    [rows],
  );

  useLayoutEffect(() => {
    const index = pendingFocus.current;
    if (index === null) return;
    const drawn = scroller.current?.querySelector<HTMLElement>(`[data-row-index="${index}"] [data-row-focus]`);
    if (drawn) {
      drawn.focus();
      pendingFocus.current = null;
    }
  });

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp" && e.key !== "Home" && e.key !== "End") return;
    const rowEl = (e.target as HTMLElement).closest<HTMLElement>("[data-row-index]");
    if (!rowEl) return;
    e.preventDefault();
    const at = Number(rowEl.dataset.rowIndex);
    const next = e.key === "Home" ? 0 : e.key === "End" ? rows.length - 1 : at + (e.key === "ArrowDown" ? 1 : -1);
    focusRow(next);
  };

  const drawn: JSX.Element[] = [];
  for (let i = win.start; i < win.end; i++) {
    const row = rows.at(i);
    let body: JSX.Element;
    if (row.kind === "chat") {
      body = (
        <ChatRow
          chat={row.chat}
          depth={row.depth}
          active={row.chat.id === activeId}
          generating={row.chat.id === generatingId}
          now={now}
          actions={actions}
        />
      );
    } else if (row.kind === "bucket") {
      body = <BucketRow node={row.node} targeted={targetKey === UNCATEGORIZED_KEY} actions={actions} />;
    } else {
      body = <FolderRow node={row.node} depth={row.depth} open={row.open} count={row.count} targeted={targetKey === dropKey(row.node.path)} actions={actions} />;
    }
    drawn.push(
      <li key={row.key} className="sidebar-row" data-row-index={i} style={{ top: win.tops[i - win.start] }}>
        {body}
      </li>,
    );
  }

  return (
    <div
      ref={scroller}
      className="chat-list-scroll"
      data-testid="chat-list-scroll"
      onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
      onKeyDown={onKeyDown}
    >
      <ul className="chat-list-rows" aria-label={t("folder.conversations")} style={{ height: win.total }}>
        {drawn}
      </ul>
    </div>
  );
}
