{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout">
{{>NAV}}
<main class="content" id="main-content">
{{>PAGE_HEADER}}
{{#ERROR}}<div class="error-line" role="alert" id="console-error">{{CONSOLE_ERROR}}</div>{{/ERROR}}
{{#CONSOLE}}<p class="console-status" id="console-status" role="status" aria-live="polite">Connecting…</p>
<div class="console-screen" id="novnc-screen" data-ws-path="{{WS_PATH}}"></div>
<script type="module">
import RFB from "/static/novnc/core/rfb.js";
const screen = document.getElementById("novnc-screen");
const status = document.getElementById("console-status");
const scheme = window.location.protocol === "https:" ? "wss:" : "ws:";
const url = scheme + "//" + window.location.host + screen.getAttribute("data-ws-path");
const rfb = new RFB(screen, url);
rfb.scaleViewport = true;
rfb.addEventListener("connect", () => { status.textContent = "Connected"; });
rfb.addEventListener("disconnect", (e) => {
  status.textContent = e.detail && e.detail.clean ? "Disconnected" : "Disconnected unexpectedly";
});
rfb.addEventListener("credentialsrequired", () => {
  status.textContent = "This VM requires VNC credentials, which the console page does not support yet";
});
rfb.addEventListener("securityfailure", (e) => {
  status.textContent = "Security negotiation failed: " + ((e.detail && e.detail.reason) || "unknown reason");
});
</script>{{/CONSOLE}}
</main>
{{>FOOTER}}
{{>OP_PROGRESS}}
</body>
</html>
