{{%AUTOESCAPE context="HTML"}}<div class="error-line" id="pulsekite-error" role="alert"{{#NO_ERROR}} hidden{{/NO_ERROR}}>{{ERROR}}</div>
{{#PULSEKITE_BADGE_URL_SET}}<figure class="pulsekite-badge"><img src="{{PULSEKITE_BADGE_URL}}" alt="Pulsekite status badge" loading="lazy" referrerpolicy="no-referrer"><figcaption>Pulsekite status badge associated with this Comb</figcaption></figure>{{/PULSEKITE_BADGE_URL_SET}}
{{#ADMIN}}<form class="settings-form" method="post" action="/machine/pulsekite" hx-post="/machine/pulsekite" hx-target="#pulsekite-panel" hx-swap="innerHTML" data-progress="Saving">
  <div class="form-grid">
    <div class="form-row"><label for="pk-enabled">Heartbeat</label>
      <select id="pk-enabled" name="pulsekite_enabled">
        <option value="false"{{#PULSEKITE_DISABLED}} selected{{/PULSEKITE_DISABLED}}>Disabled</option>
        <option value="true"{{#PULSEKITE_ENABLED}} selected{{/PULSEKITE_ENABLED}}>Enabled</option>
      </select></div>
    <div class="form-row"><label for="pk-endpoint">Ping URL</label>
      <input id="pk-endpoint" type="url" name="pulsekite_endpoint" value="" autocomplete="off">
      <div class="field-help">{{#PULSEKITE_ENDPOINT_SET}}A ping URL is saved and hidden; a new one replaces it.{{/PULSEKITE_ENDPOINT_SET}}{{#PULSEKITE_ENDPOINT_UNSET}}The URL is stored as a secret and never shown again.{{/PULSEKITE_ENDPOINT_UNSET}}</div></div>
    <div class="form-row"><label for="pk-interval">Interval</label>
      <input id="pk-interval" type="text" name="pulsekite_interval" value="{{PULSEKITE_INTERVAL}}" placeholder="5m" autocomplete="off">
      <div class="field-help">At least 12s to stay within Pulsekite's rate limit.</div></div>
    <div class="form-row"><label for="pk-timeout">Timeout</label>
      <input id="pk-timeout" type="text" name="pulsekite_timeout" value="{{PULSEKITE_TIMEOUT}}" placeholder="10s" autocomplete="off"></div>
    <div class="form-row"><label for="pk-badge">Badge URL</label>
      <input id="pk-badge" type="url" name="pulsekite_badge_url" value="{{PULSEKITE_BADGE_URL}}" autocomplete="off"></div>
  </div>
  {{#PULSEKITE_ENDPOINT_SET}}<label class="check"><input type="checkbox" name="clear_pulsekite_endpoint" value="true"> Clear saved ping URL</label>{{/PULSEKITE_ENDPOINT_SET}}
  {{#PULSEKITE_BADGE_URL_SET}}<label class="check"><input type="checkbox" name="clear_pulsekite_badge_url" value="true"> Clear saved badge URL</label>{{/PULSEKITE_BADGE_URL_SET}}
  <p class="field-help">Heartbeat settings apply to this Comb only and take effect after keeperd restarts. Enabling needs a valid ping URL. The badge is shown at once after saving.</p>
  {{>CONFIG_CHANGE_FIELDS}}
  <div class="form-actions"><button class="btn btn-primary" type="submit">Save Pulsekite settings</button></div>
</form>{{/ADMIN}}
{{#READONLY}}<dl class="detail-grid">
  <dt>Heartbeat</dt><dd>{{#PULSEKITE_ENABLED}}Enabled{{/PULSEKITE_ENABLED}}{{#PULSEKITE_DISABLED}}Disabled{{/PULSEKITE_DISABLED}}</dd>
  <dt>Ping URL</dt><dd>{{#PULSEKITE_ENDPOINT_SET}}Configured (value hidden){{/PULSEKITE_ENDPOINT_SET}}{{#PULSEKITE_ENDPOINT_UNSET}}Not configured{{/PULSEKITE_ENDPOINT_UNSET}}</dd>
  <dt>Interval</dt><dd>{{#PULSEKITE_INTERVAL_SET}}<code>{{PULSEKITE_INTERVAL}}</code>{{/PULSEKITE_INTERVAL_SET}}{{#PULSEKITE_INTERVAL_UNSET}}(default){{/PULSEKITE_INTERVAL_UNSET}}</dd>
  <dt>Timeout</dt><dd>{{#PULSEKITE_TIMEOUT_SET}}<code>{{PULSEKITE_TIMEOUT}}</code>{{/PULSEKITE_TIMEOUT_SET}}{{#PULSEKITE_TIMEOUT_UNSET}}(default){{/PULSEKITE_TIMEOUT_UNSET}}</dd>
  <dt>Badge</dt><dd>{{#PULSEKITE_BADGE_URL_SET}}Configured{{/PULSEKITE_BADGE_URL_SET}}{{#PULSEKITE_BADGE_URL_UNSET}}Not configured{{/PULSEKITE_BADGE_URL_UNSET}}</dd>
</dl>{{/READONLY}}
