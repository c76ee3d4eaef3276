{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout">
{{>NAV}}
<main class="content" id="main-content">
{{>PAGE_HEADER}}
<section class="panel" id="user-panel">
{{>USER_PANEL}}
</section>
</main>
{{>FOOTER}}
</body>
</html>
