{{%AUTOESCAPE context="HTML"}}<div class="error-line" id="cloudflare-config-error" role="alert"{{#NO_ERROR}} hidden{{/NO_ERROR}}>{{ERROR}}</div>
{{#ADMIN}}<form class="settings-form" method="post" action="/machine/cloudflare-config" hx-post="/machine/cloudflare-config" hx-target="#cloudflare-config-panel" hx-swap="innerHTML" data-progress="Saving">
  <div class="form-grid">
    <div class="form-row"><label for="cf-token">API token file</label>
      <input id="cf-token" type="text" name="cloudflare_token_file" value="{{CLOUDFLARE_TOKEN_FILE}}" autocomplete="off"></div>
    <div class="form-row"><label for="cf-zone">Zone ID</label>
      <input id="cf-zone" type="text" name="cloudflare_zone_id" value="{{CLOUDFLARE_ZONE_ID}}" autocomplete="off"></div>
    <div class="form-row"><label for="cf-tunnel">Tunnel ID</label>
      <input id="cf-tunnel" type="text" name="cloudflare_tunnel_id" value="{{CLOUDFLARE_TUNNEL_ID}}" autocomplete="off"></div>
    <div class="form-row"><label for="cf-creds">Tunnel credentials file</label>
      <input id="cf-creds" type="text" name="cloudflare_tunnel_credentials_file" value="{{CLOUDFLARE_TUNNEL_CREDENTIALS_FILE}}" autocomplete="off"></div>
  </div>
  {{>CONFIG_CHANGE_FIELDS}}
  <div class="form-actions"><button class="btn btn-primary" type="submit">Save</button></div>
</form>{{/ADMIN}}
{{#READONLY}}<dl class="detail-grid">
  <dt>API token file</dt><dd>{{#CLOUDFLARE_TOKEN_FILE_SET}}<code>{{CLOUDFLARE_TOKEN_FILE}}</code>{{/CLOUDFLARE_TOKEN_FILE_SET}}{{#CLOUDFLARE_TOKEN_FILE_UNSET}}(unset){{/CLOUDFLARE_TOKEN_FILE_UNSET}}</dd>
  <dt>Zone ID</dt><dd>{{#CLOUDFLARE_ZONE_ID_SET}}<code>{{CLOUDFLARE_ZONE_ID}}</code>{{/CLOUDFLARE_ZONE_ID_SET}}{{#CLOUDFLARE_ZONE_ID_UNSET}}(unset){{/CLOUDFLARE_ZONE_ID_UNSET}}</dd>
  <dt>Tunnel ID</dt><dd>{{#CLOUDFLARE_TUNNEL_ID_SET}}<code>{{CLOUDFLARE_TUNNEL_ID}}</code>{{/CLOUDFLARE_TUNNEL_ID_SET}}{{#CLOUDFLARE_TUNNEL_ID_UNSET}}(unset){{/CLOUDFLARE_TUNNEL_ID_UNSET}}</dd>
  <dt>Tunnel credentials file</dt><dd>{{#CLOUDFLARE_TUNNEL_CREDENTIALS_FILE_SET}}<code>{{CLOUDFLARE_TUNNEL_CREDENTIALS_FILE}}</code>{{/CLOUDFLARE_TUNNEL_CREDENTIALS_FILE_SET}}{{#CLOUDFLARE_TUNNEL_CREDENTIALS_FILE_UNSET}}(unset){{/CLOUDFLARE_TUNNEL_CREDENTIALS_FILE_UNSET}}</dd>
</dl>{{/READONLY}}
