import { useEffect } from "react";
import { useNavigate } from "react-router-dom";
import { registerNavigate } from "./navigation";

export function NavigationBridge(): null {
  const navigate = useNavigate();
  useEffect(
    () =>
      registerNavigate((path, options) =>
        navigate(path, { replace: options?.replace ?? false, state: options?.state }),
      ),
    [navigate],
  );
  return null;
}
