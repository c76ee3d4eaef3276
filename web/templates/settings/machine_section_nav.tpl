{{%AUTOESCAPE context="HTML"}}<nav class="machine-section-nav" aria-label="Machine configuration pages">
  <a href="/machine">Full page</a>
  {{#LINK}}<a href="/machine/{{SLUG}}"{{#CURRENT}} aria-current="page"{{/CURRENT}}>{{TITLE}}</a>{{/LINK}}
</nav>
