import "./ui/tokens.css";
import "./ui/components.css";
import "./app/app.css";
import { mountApp } from "./app/mount";

mountApp();
