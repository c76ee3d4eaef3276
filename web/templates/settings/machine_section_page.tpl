{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout">
{{>NAV}}
<main class="content" id="main-content">
{{>PAGE_HEADER}}
{{>MACHINE_SECTION_NAV}}
{{>SECTION}}
</main>
{{>FOOTER}}
{{>OP_PROGRESS}}
</body>
</html>
