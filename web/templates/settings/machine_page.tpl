{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout">
{{>NAV}}
<main class="content" id="main-content">
{{>PAGE_HEADER}}
<nav class="machine-anchors" aria-label="Machine configuration sections">
  {{#ANCHOR}}<a href="#machine-{{SLUG}}">{{TITLE}}</a>{{/ANCHOR}}
</nav>
<p class="field-help machine-pages-help">Each section above also has its own focused page:
  {{#SECTION_LINK}}<a href="/machine/{{SLUG}}">{{TITLE}}</a>, {{/SECTION_LINK}}and <a href="/machine/trust">Peer Trust</a>.</p>
{{>SECTION_OPERATIONS}}
{{>SECTION_NETWORKING}}
{{>SECTION_WORKLOADS}}
{{>SECTION_CLUSTER}}
{{>SECTION_SECURITY}}
{{>SECTION_EXPOSURE}}
</main>
{{>FOOTER}}
{{>OP_PROGRESS}}
</body>
</html>
