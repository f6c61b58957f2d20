// Buttons: primary, secondary, danger and quiet (ghost) text buttons, and icon-only buttons whose
// accessible name is also their tooltip.
import { forwardRef, type ButtonHTMLAttributes, type ReactNode } from "react";
import { Icon, type IconName } from "./Icon";

export type ButtonVariant = "primary" | "secondary" | "danger" | "ghost";
export type ButtonSize = "sm" | "md" | "lg";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  /** An icon before the text. */
  icon?: IconName;
  children?: ReactNode;
}

export function buttonClass(variant: ButtonVariant, size: ButtonSize, extra?: string): string {
  return `ui-button ui-button-${variant} ui-button-${size}${extra ? ` ${extra}` : ""}`;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "secondary", size = "md", icon, className, children, type = "button", ...rest },
  ref,
) {
  return (
    <button ref={ref} type={type} className={buttonClass(variant, size, className)} {...rest}>
      {icon && <Icon name={icon} />}
      {children !== undefined && children !== null && children !== "" && <span className="ui-button-label">{children}</span>}
    </button>
  );
});

export interface IconButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "children" | "aria-label" | "title"> {
  /** The accessible name; also the tooltip unless one is given. */
  label: string;
  icon: IconName;
  tooltip?: string;
  variant?: ButtonVariant;
  size?: ButtonSize;
}

/** A button that shows only an icon: its name is read out and shown as its tooltip. */
export const IconButton = forwardRef<HTMLButtonElement, IconButtonProps>(function IconButton(
  { label, icon, tooltip, variant = "ghost", size = "md", className, type = "button", ...rest },
  ref,
) {
  return (
    <button
      ref={ref}
      type={type}
      aria-label={label}
      title={tooltip ?? label}
      className={buttonClass(variant, size, `ui-icon-button${className ? ` ${className}` : ""}`)}
      {...rest}
    >
      <Icon name={icon} size={size === "sm" ? 14 : size === "lg" ? 20 : 16} />
    </button>
  );
});
