// The shared components every screen is built from. Their look comes from tokens.css.
export { Button, IconButton, buttonClass, type ButtonProps, type ButtonSize, type ButtonVariant, type IconButtonProps } from "./Button";
export { ConfirmDialog, Dialog, Sheet, useFocusTrap, type ConfirmDialogProps, type DialogProps, type SheetProps } from "./Dialog";
export { Chip, EmptyState, Progress, Spinner, type ChipTone } from "./feedback";
export { SelectField, Tabs, TextAreaField, TextField, type TabItem } from "./fields";
export { Icon, ICON_NAMES, type IconName } from "./Icon";
export { Menu, MENU_MARGIN, menuListKeyDown, placeMenu, type MenuItem, type Placement } from "./Menu";
export { Notice, type NoticeTone } from "./Notice";
export { Select, type SelectOption, type SelectProps } from "./Select";
export { askConfirm, dismissToast, OverlayHost, resetOverlays, showAlert, showAlertText, showToast } from "./overlays";
export { TooltipProvider, useTooltipSettings } from "./Tooltip";
