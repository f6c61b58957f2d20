import { useEffect } from "react";
import { useNavigate } from "react-router-dom";
import { registerNavigate } from "./navigation";
import { registerSignInNavigator } from "../account/signin/requestSignIn";

export function NavigationBridge(): null {
  const navigate = useNavigate();
  useEffect(
    () =>
      registerNavigate((path, options) =>
        navigate(path, { replace: options?.replace ?? false, state: options?.state }),
      ),
    [navigate],
  );
  useEffect(() => registerSignInNavigator((path, options) => navigate(path, options)), [navigate]);
  return null;
}
