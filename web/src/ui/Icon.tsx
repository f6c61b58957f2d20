// The interface's line icons: 16-unit strokes in the current text colour, hidden from assistive
// technology (the control that holds one carries the name).
import type { ReactElement } from "react";

const PATHS = {
  help: (
    <>
      <circle cx="8" cy="8" r="6.25" />
      <path d="M6.2 6.1a1.9 1.9 0 0 1 3.7.5c0 1.3-1.9 1.6-1.9 2.9" />
      <circle cx="8" cy="11.6" r="0.35" fill="currentColor" />
    </>
  ),
  refresh: (
    <>
      <path d="M13.2 7.2A5.25 5.25 0 0 0 3.6 4.6" />
      <path d="M2.8 8.8a5.25 5.25 0 0 0 9.6 2.6" />
      <path d="M3.3 2.2v2.6h2.6M12.7 13.8v-2.6h-2.6" />
    </>
  ),
  menu: <path d="M2.5 4h11M2.5 8h11M2.5 12h11" />,
  more: (
    <>
      <circle cx="3.5" cy="8" r="0.9" fill="currentColor" />
      <circle cx="8" cy="8" r="0.9" fill="currentColor" />
      <circle cx="12.5" cy="8" r="0.9" fill="currentColor" />
    </>
  ),
  send: <path d="M8 13V3.5M3.8 7.5 8 3.3l4.2 4.2" />,
  stop: <rect x="4" y="4" width="8" height="8" rx="1.5" fill="currentColor" />,
  close: <path d="M4 4l8 8M12 4l-8 8" />,
  copy: (
    <>
      <rect x="5.5" y="5.5" width="8" height="8" rx="1.5" />
      <path d="M10.5 3.2V3a1.5 1.5 0 0 0-1.5-1.5H4A1.5 1.5 0 0 0 2.5 3v5A1.5 1.5 0 0 0 4 9.5h.2" />
    </>
  ),
  check: <path d="M3 8.5l3.2 3L13 4.5" />,
  edit: <path d="M10.8 2.7l2.5 2.5-7.6 7.6-3.1.6.6-3.1zM9.5 4l2.5 2.5" />,
  trash: <path d="M2.8 4.2h10.4M6.3 4.2V2.7h3.4v1.5M4.2 4.2l.6 9h6.4l.6-9" />,
  up: <path d="M8 12.5v-9M4.2 7.2 8 3.4l3.8 3.8" />,
  down: <path d="M8 3.5v9M4.2 8.8 8 12.6l3.8-3.8" />,
  plus: <path d="M8 3v10M3 8h10" />,
  folder: <path d="M1.8 4.2A1.2 1.2 0 0 1 3 3h3.2l1.5 1.6H13a1.2 1.2 0 0 1 1.2 1.2v6A1.2 1.2 0 0 1 13 13H3a1.2 1.2 0 0 1-1.2-1.2z" />,
  search: (
    <>
      <circle cx="7" cy="7" r="4.3" />
      <path d="M10.2 10.2l3.3 3.3" />
    </>
  ),
  info: (
    <>
      <circle cx="8" cy="8" r="6.25" />
      <path d="M8 7.2v4" />
      <circle cx="8" cy="4.9" r="0.35" fill="currentColor" />
    </>
  ),
  warning: (
    <>
      <path d="M8 2.2 14.2 13H1.8z" />
      <path d="M8 6.4v3.2" />
      <circle cx="8" cy="11.3" r="0.35" fill="currentColor" />
    </>
  ),
  error: (
    <>
      <circle cx="8" cy="8" r="6.25" />
      <path d="M5.8 5.8l4.4 4.4M10.2 5.8l-4.4 4.4" />
    </>
  ),
  success: (
    <>
      <circle cx="8" cy="8" r="6.25" />
      <path d="M5.2 8.3l1.9 1.9 3.7-3.9" />
    </>
  ),
  chevronDown: <path d="M4 6l4 4 4-4" />,
  redo: <path d="M12.8 6H6a3.2 3.2 0 0 0 0 6.4h4M10.3 3.4 12.9 6l-2.6 2.6" />,
  arrowRight: <path d="M3 8h10M9 4l4 4-4 4" />,
  account: (
    <>
      <circle cx="8" cy="5.6" r="2.6" />
      <path d="M2.9 13.4a5.1 5.1 0 0 1 10.2 0" />
    </>
  ),
  shield: <path d="M8 1.8 13 3.7v3.9c0 3.1-2.1 5.6-5 6.6-2.9-1-5-3.5-5-6.6V3.7z" />,
  shieldCheck: (
    <>
      <path d="M8 1.8 13 3.7v3.9c0 3.1-2.1 5.6-5 6.6-2.9-1-5-3.5-5-6.6V3.7z" />
      <path d="M5.6 8.1l1.7 1.7 3.1-3.3" />
    </>
  ),
  device: (
    <>
      <rect x="2" y="3" width="12" height="8" rx="1.2" />
      <path d="M5.5 13.5h5M8 11v2.5" />
    </>
  ),
} satisfies Record<string, ReactElement>;

export type IconName = keyof typeof PATHS;
export const ICON_NAMES = Object.keys(PATHS) as IconName[];

export function Icon({ name, size = 16, className }: { name: IconName; size?: number; className?: string }) {
  return (
    <svg
      className={`ui-icon${className ? ` ${className}` : ""}`}
      width={size}
      height={size}
      viewBox="0 0 16 16"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.5"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {PATHS[name]}
    </svg>
  );
}
