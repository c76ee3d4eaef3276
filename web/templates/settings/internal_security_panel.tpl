{{%AUTOESCAPE context="HTML"}}<div class="error-line" id="internal-security-error" role="alert"{{#NO_ERROR}} hidden{{/NO_ERROR}}>{{ERROR}}</div>
{{#ADMIN}}<form class="settings-form" method="post" action="/machine/internal-security" hx-post="/machine/internal-security" hx-target="#internal-security-panel" hx-swap="innerHTML" data-progress="Saving">
  <div class="form-row"><label for="is-token">tallyd token {{#TALLYD_TOKEN_SET}}<span class="badge true">set</span>{{/TALLYD_TOKEN_SET}}{{#TALLYD_TOKEN_UNSET}}<span class="badge unknown">not set</span>{{/TALLYD_TOKEN_UNSET}}</label>
    <input id="is-token" type="password" name="tallyd_token" value="" placeholder="new value - leave blank to keep current" autocomplete="new-password">
    <label class="check"><input type="checkbox" name="clear_tallyd_token" value="true"> Clear</label>
    <div class="field-help">Must match the internal token in tallyd.json. Blank keeps the current token.</div></div>
  {{>CONFIG_CHANGE_FIELDS}}
  <div class="form-actions"><button class="btn btn-primary" type="submit">Save</button></div>
</form>{{/ADMIN}}
{{#READONLY}}<dl class="detail-grid"><dt>tallyd token</dt><dd>{{#TALLYD_TOKEN_SET}}<span class="badge true">set</span>{{/TALLYD_TOKEN_SET}}{{#TALLYD_TOKEN_UNSET}}<span class="badge unknown">not set</span>{{/TALLYD_TOKEN_UNSET}}</dd></dl>{{/READONLY}}
