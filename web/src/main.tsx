import "./app/app.css";
import { mountApp } from "./app/mount";

mountApp();
