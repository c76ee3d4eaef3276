{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout">
{{>NAV}}
<main class="content overview" id="main-content">
{{>PAGE_HEADER}}
{{#ERROR}}<div class="error-line" role="alert">{{ERROR_TEXT}}</div>{{/ERROR}}
{{>OVERVIEW_STATUS}}
{{>OVERVIEW_ATTENTION}}
{{>OVERVIEW_COMBS}}
<p class="ov-guidance muted">Before a disruptive action, look at what it would do first: the <a href="/simulate">failure preview</a> shows what a lost Comb or network would take with it, <a href="/why-not">why not?</a> explains a refusal, and the <a href="/recovery-handbook">recovery handbook</a> lists the steps back.</p>
{{>PENDING_JOIN_REQUESTS}}
</main>
{{>FOOTER}}
</body>
</html>
