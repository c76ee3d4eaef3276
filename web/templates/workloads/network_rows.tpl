{{%AUTOESCAPE context="HTML"}}{{#NETWORK}}<tr>
  <td><strong>{{ID}}</strong></td>
  <td>{{#RENAME}}<form class="inline-form" hx-post="/networks/{{ID_PATH}}/name" hx-target="#network-panel" hx-swap="innerHTML"><input name="name" type="text" value="{{NAME}}" aria-label="Name of network {{ID}}"><button class="btn" type="submit">Save</button></form>{{/RENAME}}{{#NAME_TEXT}}{{NAME}}{{/NAME_TEXT}}</td>
  <td>{{#VLAN}}{{VLAN_ID}}{{/VLAN}}{{#UNTAGGED}}<span class="muted">(untagged)</span>{{/UNTAGGED}}</td>
  <td><code>{{SUBNET}}</code></td>
  <td>{{#BRIDGE}}<code>{{BRIDGE_NAME}}</code>{{/BRIDGE}}{{#AUTO_BRIDGE}}<span class="muted">(auto-generated)</span>{{/AUTO_BRIDGE}}</td>
  <td>{{#GATEWAY}}<code>{{GATEWAY_ADDRESS}}</code>{{/GATEWAY}}{{#OWN_GATEWAY}}<span class="muted">(this node's bridge)</span>{{/OWN_GATEWAY}}</td>
  <td>{{#BRIDGE_STATUS}}<div class="bridge-line"><span>{{NODE}}</span> <span class="badge {{STATUS}}">{{STATUS}}</span></div>{{/BRIDGE_STATUS}}{{#NO_STATUS}}<span class="badge unknown">unavailable</span>{{/NO_STATUS}}</td>
  <td class="row-actions">{{#DELETE}}<button class="btn btn-danger" type="button" hx-delete="/networks/{{ID_PATH}}" hx-confirm="Delete network {{ID}}?" hx-target="#network-panel" hx-swap="innerHTML">Delete</button>{{/DELETE}}</td>
</tr>
{{/NETWORK}}{{#EMPTY}}<tr><td colspan="8" class="empty-state">No networks</td></tr>
{{/EMPTY}}
