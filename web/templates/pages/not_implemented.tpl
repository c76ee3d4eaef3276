{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout">
{{>NAV}}
<main class="content" id="main-content">
{{>PAGE_HEADER}}
<div class="notice">
  <h3>not implemented yet</h3>
  <p>The page at <code>{{PATH}}</code> is part of this front end but has not been built into this release.</p>
  <p><a href="/">Back to overview</a></p>
</div>
</main>
{{>FOOTER}}
</body>
</html>
