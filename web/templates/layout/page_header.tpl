{{%AUTOESCAPE context="HTML"}}<div class="page-header">
  <div>
    <h2>{{TITLE}}</h2>
    {{#SUBTITLE}}<div class="page-subtitle">{{SUBTITLE}}</div>{{/SUBTITLE}}
  </div>
  {{#EXTRA}}<div class="page-header-extra">{{EXTRA_TRUSTED_HTML:none}}</div>{{/EXTRA}}
</div>
