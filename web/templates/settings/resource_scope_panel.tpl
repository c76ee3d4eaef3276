{{%AUTOESCAPE context="HTML"}}<div class="error-line" id="resource-scope-error" role="alert"{{#NO_ERROR}} hidden{{/NO_ERROR}}>{{ERROR}}</div>
{{#ADMIN}}<form class="settings-form" method="post" action="/machine/resource-scope" hx-post="/machine/resource-scope" hx-target="#resource-scope-panel" hx-swap="innerHTML" data-progress="Saving">
  <dl class="detail-grid">
    {{#SCOPE_ROW}}<dt>{{#UNSET}}<label for="rs-{{KEY}}">{{/UNSET}}{{LABEL}}{{#UNSET}}</label>{{/UNSET}}</dt>
    <dd>{{#SET}}<code>{{VALUE}}</code>{{/SET}}{{#UNSET}}<input id="rs-{{KEY}}" type="text" name="{{KEY}}" value="" autocomplete="off">{{/UNSET}}</dd>{{/SCOPE_ROW}}
  </dl>
  {{#SOME_UNSET}}{{>CONFIG_CHANGE_FIELDS}}
  <div class="form-actions"><button class="btn btn-primary" type="submit">Save (one-time)</button></div>{{/SOME_UNSET}}
  {{#ALL_SET}}<p class="field-help">These paths are write-once here: change them in <code>/usr/local/etc/varnel/keeperd.json</code> and restart keeperd.</p>{{/ALL_SET}}
</form>{{/ADMIN}}
{{#READONLY}}<dl class="detail-grid">
  {{#SCOPE_ROW}}<dt>{{LABEL}}</dt><dd>{{#SET}}<code>{{VALUE}}</code>{{/SET}}{{#UNSET}}(unset){{/UNSET}}</dd>{{/SCOPE_ROW}}
</dl>{{/READONLY}}
