// Small pieces of feedback: chips, the empty state, the spinner and the progress bar.
import type { ButtonHTMLAttributes, ReactNode } from "react";
import { Icon, type IconName } from "./Icon";

export type ChipTone = "neutral" | "success" | "warning" | "danger" | "accent";

export interface ChipProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  tone?: ChipTone;
  icon?: IconName;
  /** A chip without onClick is a label, not a button. */
  children: ReactNode;
}

export function Chip({ tone = "neutral", icon, className, children, onClick, type = "button", title, ...rest }: ChipProps) {
  const cls = `ui-chip ui-chip-${tone}${onClick ? " ui-chip-action" : ""}${className ? ` ${className}` : ""}`;
  if (!onClick) {
    return (
      <span className={cls} title={title}>
        {icon && <Icon name={icon} size={12} />}
        {children}
      </span>
    );
  }
  return (
    <button type={type} className={cls} title={title} onClick={onClick} {...rest}>
      {icon && <Icon name={icon} size={12} />}
      {children}
    </button>
  );
}

export function EmptyState({ icon, title, children, action, className }: { icon?: IconName; title: ReactNode; children?: ReactNode; action?: ReactNode; className?: string }) {
  return (
    <section className={`ui-empty${className ? ` ${className}` : ""}`}>
      {icon && (
        <div className="ui-empty-icon" aria-hidden="true">
          <Icon name={icon} size={28} />
        </div>
      )}
      <h2 className="ui-empty-title">{title}</h2>
      {children && <div className="ui-empty-body">{children}</div>}
      {action && <div className="ui-empty-action">{action}</div>}
    </section>
  );
}

/** A turning ring; with a label it is announced as a status. */
export function Spinner({ label, size = 16 }: { label?: string; size?: number }) {
  return (
    <span className="ui-spinner-wrap" role={label ? "status" : undefined} aria-label={label}>
      <span className="ui-spinner" style={{ width: size, height: size }} aria-hidden="true" />
    </span>
  );
}

/** A bar from 0 to max; without a value it shows activity of unknown length. */
export function Progress({ label, value, max = 100 }: { label: string; value?: number; max?: number }) {
  const known = value !== undefined;
  const share = known ? Math.max(0, Math.min(1, value / max)) : 0;
  return (
    <div
      className={`ui-progress${known ? "" : " ui-progress-indeterminate"}`}
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={max}
      aria-valuenow={known ? value : undefined}
    >
      <div className="ui-progress-bar" style={known ? { width: `${share * 100}%` } : undefined} />
    </div>
  );
}
