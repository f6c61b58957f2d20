// A stored picture shown through <img> from a blob address (SVG files included: an <img> runs no
// script of theirs), with a context menu to copy or save it.
import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { useLocale } from "../i18n/LocaleProvider";
import { showToast } from "../ui";
import "./attachments.css";

/** Copies the picture; where the clipboard takes no pictures, its file name as text. */
export async function copyImage(bytes: Uint8Array, mime: string, fileName: string): Promise<void> {
  try {
    const ClipboardItemCtor = (globalThis as { ClipboardItem?: typeof ClipboardItem }).ClipboardItem;
    if (!ClipboardItemCtor || !navigator.clipboard?.write) throw new Error("no picture clipboard");
    await navigator.clipboard.write([new ClipboardItemCtor({ [mime]: new Blob([bytes.slice()], { type: mime }) })]);
  } catch {
    await navigator.clipboard?.writeText(fileName);
  }
}

/** Hands the picture to the shell's download handling under its file name. */
export function saveImage(bytes: Uint8Array, mime: string, fileName: string): void {
  const url = URL.createObjectURL(new Blob([bytes.slice()], { type: mime }));
  const a = document.createElement("a");
  a.href = url;
  a.download = fileName.trim() || "image.png";
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

export interface VaultImageProps {
  load: () => Promise<Uint8Array | null>;
  mime: string;
  fileName: string;
  alt: string;
  maxHeightRem: number;
  className?: string;
}

export function VaultImage({ load, mime, fileName, alt, maxHeightRem, className }: VaultImageProps) {
  const { t } = useLocale();
  const [state, setState] = useState<{ url: string; bytes: Uint8Array } | "loading" | "missing">("loading");
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const loadRef = useRef(load);
  loadRef.current = load;
  const menuRef = useRef<HTMLDivElement | null>(null);
  const imgRef = useRef<HTMLImageElement | null>(null);

  useEffect(() => {
    let live = true;
    let url: string | null = null;
    setState("loading");
    loadRef
      .current()
      .then((bytes) => {
        if (!live) return;
        if (!bytes) return setState("missing");
        url = URL.createObjectURL(new Blob([bytes.slice()], { type: mime }));
        setState({ url, bytes });
      })
      .catch(() => live && setState("missing"));
    return () => {
      live = false;
      if (url) URL.revokeObjectURL(url);
    };
  }, [mime, fileName]);

  useEffect(() => {
    if (!menu) return;
    menuRef.current?.querySelector<HTMLButtonElement>("[role=menuitem]")?.focus();
    const close = (e: Event) => {
      if (menuRef.current && e.target instanceof Node && menuRef.current.contains(e.target)) return;
      setMenu(null);
    };
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        setMenu(null);
        imgRef.current?.focus();
      }
    };
    document.addEventListener("pointerdown", close, true);
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("pointerdown", close, true);
      document.removeEventListener("keydown", onKey, true);
    };
  }, [menu]);

  if (state === "loading") return <div className="vault-image-placeholder" style={{ height: `${Math.min(maxHeightRem, 6)}rem` }} role="img" aria-label={alt} aria-busy="true" />;
  if (state === "missing") return <span className="vault-image-missing">{fileName}</span>;

  const openMenuAt = (x: number, y: number) => setMenu({ x, y });
  const onKeyDown = (e: ReactKeyboardEvent) => {
    if (e.key === "ContextMenu" || (e.shiftKey && e.key === "F10")) {
      e.preventDefault();
      const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
      openMenuAt(r.left + 8, r.top + 8);
    }
  };
  const act = (fn: () => unknown) => {
    setMenu(null);
    void Promise.resolve(fn()).catch(() => showToast(fileName, "error"));
  };
  const menuKeys = (e: ReactKeyboardEvent<HTMLDivElement>) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    e.preventDefault();
    const items = [...(menuRef.current?.querySelectorAll<HTMLButtonElement>("[role=menuitem]") ?? [])];
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    items[(at + (e.key === "ArrowDown" ? 1 : items.length - 1)) % items.length]?.focus();
  };
  return (
    <>
      <img
        ref={imgRef}
        className={`vault-image${className ? ` ${className}` : ""}`}
        src={state.url}
        alt={alt}
        title={fileName}
        tabIndex={0}
        style={{ maxHeight: `${maxHeightRem}rem` }}
        onContextMenu={(e) => {
          e.preventDefault();
          openMenuAt(e.clientX, e.clientY);
        }}
        onKeyDown={onKeyDown}
      />
      {menu && (
        <div ref={menuRef} className="ui-menu vault-image-menu" role="menu" aria-label={fileName} style={{ position: "fixed", left: menu.x, top: menu.y }} onKeyDown={menuKeys}>
          <button type="button" role="menuitem" className="ui-menu-item" onClick={() => act(() => copyImage(state.bytes, mime, fileName))}>
            {t("vaultImage.copyImage")}
          </button>
          <button type="button" role="menuitem" className="ui-menu-item" onClick={() => act(() => saveImage(state.bytes, mime, fileName))}>
            {t("vaultImage.saveImage")}
          </button>
        </div>
      )}
    </>
  );
}
