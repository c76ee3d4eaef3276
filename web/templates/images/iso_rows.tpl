{{%AUTOESCAPE context="HTML"}}{{#ROWS_ERROR}}<tr><td colspan="9"><div class="error-line">{{ERROR}}</div></td></tr>{{/ROWS_ERROR}}
{{#ISO}}<tr>
  <td class="mono iso-name">{{NAME}}</td>
  <td>{{KIND}}</td>
  <td class="nowrap">{{SIZE}}</td>
  <td class="nowrap">{{#MEASURED}}{{VIRTUAL_SIZE}}{{#FORMAT}} ({{DISK_FORMAT}}){{/FORMAT}}{{/MEASURED}}{{#NOT_MEASURED}}<span class="muted" title="Re-upload the image to have its virtual size measured.">not measured</span>{{/NOT_MEASURED}}</td>
  <td class="nowrap">{{#DEFAULT_SIZE}}{{DEFAULT_SIZE_MB}} MB{{/DEFAULT_SIZE}}{{#FLOOR}}<span class="muted" title="No default is set: VMs from this image start at the Colony-wide disk size floor.">Colony floor</span>{{/FLOOR}}</td>
  <td class="nowrap"><code title="{{SHA256}}">{{SHA256_SHORT}}</code> {{>COPY_BUTTON}}</td>
  <td class="iso-comment">{{COMMENT}}</td>
  <td>{{PRESENT}}{{#MISSING}}<div class="iso-missing">missing on {{MISSING_NODES}}</div>{{/MISSING}}</td>
  <td>{{#ACTIONS}}<div class="iso-actions">
    <form class="iso-inline" hx-post="/isos/{{NAME_PATH}}/default-size" hx-target="#iso-panel" hx-swap="innerHTML">
      <input name="default_size_mb" type="number" min="1" step="1" value="{{DEFAULT_VALUE}}" aria-label="Default disk size of {{NAME}} in MB">
      <button class="btn" type="submit">Set</button>
    </form>
    <form class="iso-inline" hx-post="/isos/{{NAME_PATH}}/comment" hx-target="#iso-panel" hx-swap="innerHTML">
      <input name="comment" type="text" maxlength="4096" value="{{COMMENT}}" aria-label="Comment of {{NAME}}">
      <button class="btn" type="submit">Save</button>
    </form>
    <button class="btn btn-danger" type="button" hx-delete="/isos/{{NAME_PATH}}" hx-target="#iso-panel" hx-swap="innerHTML" hx-confirm="Delete {{NAME}} from this Comb ({{LOCAL_NODE_ID}})? Only this Comb's copy goes; other Combs' own copies, if any, are untouched.">Delete</button>
  </div>{{/ACTIONS}}</td>
</tr>
{{/ISO}}{{#NO_IMAGES}}<tr><td colspan="9" class="empty-state">No images</td></tr>{{/NO_IMAGES}}
