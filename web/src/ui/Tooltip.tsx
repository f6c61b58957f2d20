import { createContext, useContext, type ReactNode } from "react";

export interface TooltipSettings {
  /** Delay before a tooltip opens, in milliseconds. */
  delayDuration: number;
}

const TooltipContext = createContext<TooltipSettings>({ delayDuration: 150 });

/** Shares the tooltip opening delay with every tooltip below it. */
export function TooltipProvider({ delayDuration, children }: TooltipSettings & { children: ReactNode }) {
  return <TooltipContext.Provider value={{ delayDuration }}>{children}</TooltipContext.Provider>;
}

export function useTooltipSettings(): TooltipSettings {
  return useContext(TooltipContext);
}
