import { hasShell } from "./platform/shell";
import { pageStartOptions } from "./start/mount";
import { startPage } from "./start/start-page";
import { applyWindowChrome } from "./start/window-chrome";
import "./styles/page.css";

applyWindowChrome(document, hasShell, navigator.userAgent);
void startPage(pageStartOptions());
