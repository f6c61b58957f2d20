// Notices: one look for every in-page message (info, warning, error, success), with an optional
// title, actions and a dismiss button. Errors and warnings are announced at once, the others
// politely.
import type { ReactNode } from "react";
import { IconButton } from "./Button";
import { Icon } from "./Icon";

export type NoticeTone = "info" | "warning" | "error" | "success";

export interface NoticeProps {
  tone?: NoticeTone;
  title?: ReactNode;
  children?: ReactNode;
  /** Buttons under the text. */
  actions?: ReactNode;
  onDismiss?: () => void;
  dismissLabel?: string;
  /** A banner spans its container without a rounded frame. */
  banner?: boolean;
  className?: string;
  testId?: string;
  /** Announced politely whatever the tone (a standing hint, not an event). */
  polite?: boolean;
}

export function Notice({ tone = "info", title, children, actions, onDismiss, dismissLabel, banner = false, className, testId, polite = false }: NoticeProps) {
  const urgent = !polite && (tone === "error" || tone === "warning");
  return (
    <div
      role={urgent ? "alert" : "status"}
      className={`ui-notice ui-notice-${tone}${banner ? " ui-notice-banner" : ""}${className ? ` ${className}` : ""}`}
      data-testid={testId}
    >
      <Icon name={tone} className="ui-notice-icon" />
      <div className="ui-notice-content">
        {title && <strong className="ui-notice-title">{title}</strong>}
        {children && <div className="ui-notice-body">{children}</div>}
        {actions && <div className="ui-notice-actions">{actions}</div>}
      </div>
      {onDismiss && dismissLabel && <IconButton label={dismissLabel} icon="close" size="sm" className="ui-notice-dismiss" onClick={onDismiss} />}
    </div>
  );
}
