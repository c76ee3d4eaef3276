{{%AUTOESCAPE context="HTML"}}{{#VM}}<tr>
  <td><a href="/vms/{{ID_PATH}}"><strong>{{ID}}</strong></a>{{#NAME}}<div class="muted">{{NAME_TEXT}}</div>{{/NAME}}</td>
  <td>{{VCPUS}} vCPU &middot; {{MEMORY_MB}} MB</td>
  <td>{{#REMOTE_NODE}}<span class="remote-node" title="Owned by a different Comb than the one currently answering this page">{{NODE}}</span>{{/REMOTE_NODE}}{{#OWN_NODE}}{{NODE}}{{/OWN_NODE}}{{#REPLICA}}<div class="muted">replica: {{REPLICA_NODE}}</div>{{/REPLICA}}</td>
  <td><span class="badge {{PHASE}}"{{#PHASE_TITLE}} title="{{TITLE}}"{{/PHASE_TITLE}}>{{PHASE}}</span>{{#PHASE_ERROR}}<div class="phase-error">{{TEXT}}</div>{{/PHASE_ERROR}}</td>
  <td>{{#IP}}<code>{{ADDRESS}}</code>{{/IP}}{{#NO_IP}}<span class="muted" title="Varnel allocated no address: this VM is not on a managed network. The guest may hold a lease from an outside DHCP server that Varnel cannot see.">external DHCP</span>{{/NO_IP}}{{#MAC}}<div class="mac-line"><code>{{ADDRESS}}</code> {{>COPY_MAC}}</div>{{/MAC}}</td>
  <td class="row-actions">{{#ACTIONS}}{{#START}}<button class="btn" type="button" hx-post="/vms/{{ID_PATH}}/lifecycle" hx-vals='{"action": "start"}' hx-confirm="Start {{ID}}?" hx-target="#vm-rows" hx-swap="innerHTML">Start</button>{{/START}}{{#STOP}}<button class="btn" type="button" hx-post="/vms/{{ID_PATH}}/lifecycle" hx-vals='{"action": "stop"}' hx-confirm="Stop {{ID}}?" hx-target="#vm-rows" hx-swap="innerHTML">Stop</button>{{/STOP}}<button class="btn btn-danger" type="button" hx-delete="/vms/{{ID_PATH}}" hx-confirm="Delete {{ID}}?" hx-target="#vm-rows" hx-swap="innerHTML">Delete</button>{{/ACTIONS}}{{#REMOTE}}<span class="muted" title="Owned by {{NODE}}">Remote</span>{{/REMOTE}}</td>
</tr>
{{/VM}}{{#EMPTY}}<tr><td colspan="6" class="empty-state">No VMs</td></tr>
{{/EMPTY}}
