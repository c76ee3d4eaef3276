{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout">
{{>NAV}}
<main class="content" id="main-content">
{{>PAGE_HEADER}}
<div id="jail-panel" hx-get="/jails/panel" hx-trigger="every 3s" hx-swap="innerHTML" hx-sync="this:drop">{{>JAIL_PANEL}}</div>
</main>
{{>FOOTER}}
{{>OP_PROGRESS}}
</body>
</html>
