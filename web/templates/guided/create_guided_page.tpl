{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout">
{{>NAV}}
<main class="content" id="main-content">
{{>PAGE_HEADER}}
<div id="create-error" class="error-line guided-error" role="alert" aria-live="polite"></div>
<div class="guided">
  <nav class="guided-rail" aria-label="Creation steps">
    <ol>
      <li><button type="button" class="guided-rail-step" data-pane="0">Kind</button></li>
      <li><button type="button" class="guided-rail-step" data-pane="1">Identity</button></li>
      <li><button type="button" class="guided-rail-step" data-pane="2">Placement</button></li>
      <li><button type="button" class="guided-rail-step" data-pane="3">Details</button></li>
      <li><button type="button" class="guided-rail-step" data-pane="4">Network</button></li>
      <li><button type="button" class="guided-rail-step" data-pane="5">Review</button></li>
    </ol>
  </nav>
  <form id="guided-form" class="panel guided-form" novalidate hx-post="{{ACTION}}" hx-target="#create-error" hx-swap="innerHTML" data-progress="{{PROGRESS}}" data-kind="{{KIND}}">

    <section class="guided-pane" data-pane="0" aria-labelledby="pane-kind-title">
      <h2 id="pane-kind-title" tabindex="-1">What are you creating?</h2>
      <p class="muted">The answer decides every later step: the fields that do not apply to the chosen kind are switched off, not just hidden, so nothing is sent that would be dropped.</p>
      <div class="guided-kinds">
        <label class="guided-kind" for="kind-vm"><input type="radio" name="kind" id="kind-vm" value="vm"{{#KIND_VM}} checked{{/KIND_VM}}> <span><strong>Virtual machine (bhyve guest)</strong><span class="field-help">Its own kernel, vCPUs, memory and disk; boots from installer media, a base image or a clone.</span></span></label>
        <label class="guided-kind" for="kind-jail"><input type="radio" name="kind" id="kind-jail" value="jail"{{#KIND_JAIL}} checked{{/KIND_JAIL}}> <span><strong>FreeBSD jail</strong><span class="field-help">Shares the owning Comb's kernel; its root is populated from a base template or a userland archive.</span></span></label>
      </div>
    </section>

    <section class="guided-pane" data-pane="1" aria-labelledby="pane-identity-title" hidden>
      <h2 id="pane-identity-title" tabindex="-1">Identity</h2>
      <div class="form-row">
        <label for="vm-hostname" id="hostname-label">Hostname</label>
        <input type="text" id="vm-hostname" autocomplete="off" spellcheck="false" placeholder="web-01.lab.example.org">
        <div class="field-help" data-only="jail">The jail's host name, set by jail(8) inside the jail.</div>
        <div class="field-help" data-only="vm">Optional: a VM's host name is set by its image or by DHCP; typing one here only fills in the ID and display name below.</div>
      </div>
      <div class="form-grid">
        <div class="form-row">
          <label for="vm-id">ID</label>
          <input type="text" name="id" id="vm-id" required autocomplete="off" spellcheck="false" placeholder="web-01">
          <div class="field-help">Unique in the Colony; follows the hostname until you edit it.</div>
        </div>
        <div class="form-row">
          <label for="vm-name">Display name</label>
          <input type="text" name="name" id="vm-name" autocomplete="off" placeholder="Web server">
          <div class="field-help">Shown in lists; follows the hostname until you edit it.</div>
        </div>
      </div>
    </section>

    <section class="guided-pane" data-pane="2" aria-labelledby="pane-placement-title" hidden>
      <h2 id="pane-placement-title" tabindex="-1">Placement</h2>
      {{#HAS_NODES}}
      <ul class="guided-placement" id="placement-list" aria-label="What each Comb reports">
        {{#PLACEMENT}}<li><span class="dot {{BADGE}}" aria-hidden="true"></span> <span><strong>{{NODE}}</strong>: {{TEXT}}</span>{{#PROBE_ERROR}}<div class="field-help guided-probe-error">{{ERROR}}</div>{{/PROBE_ERROR}}</li>{{/PLACEMENT}}
      </ul>
      <div class="form-grid">
        <div class="form-row">
          <label for="owner-node">Owner node</label>
          <select name="node_id" id="owner-node" required>
            {{#OWNER}}<option value="{{NODE}}" data-unavailable-vm="{{UNAVAILABLE_VM}}" data-unavailable-jail="{{UNAVAILABLE_JAIL}}"{{#SELECTED}} selected{{/SELECTED}}{{#DISABLED}} disabled{{/DISABLED}}>{{NODE}}</option>{{/OWNER}}
          </select>
          <div class="field-help">The Comb that runs the workload. A Comb that cannot host this kind is offered disabled.</div>
        </div>
        <div class="form-row">
          <label for="replica-node">Replica node</label>
          <div id="replica-node-slot">{{>REPLICA_OPTIONS}}</div>
          <div class="field-help">Optional: a second Comb that keeps a HAST replica of the disk or root.</div>
        </div>
      </div>
      {{/HAS_NODES}}
      {{#NO_NODES}}
      <p class="muted">This Comb's keeperd did not list the Colony's Combs, so type the owner's id yourself.</p>
      <div class="form-grid">
        <div class="form-row">
          <label for="owner-node">Owner node</label>
          <input type="text" name="node_id" id="owner-node" required autocomplete="off" spellcheck="false" placeholder="comb1">
        </div>
        <div class="form-row">
          <label for="replica-node">Replica node</label>
          <input type="text" name="replica_node_id" id="replica-node" autocomplete="off" spellcheck="false" placeholder="None">
        </div>
      </div>
      {{/NO_NODES}}
      <p class="guided-cue" id="placement-why" aria-live="polite"></p>
    </section>

    <section class="guided-pane" data-pane="3" aria-labelledby="pane-details-title" hidden>
      <h2 id="pane-details-title" tabindex="-1">Details</h2>
      <fieldset class="guided-step-box" data-only="vm">
        <legend>Compute</legend>
        <div class="form-grid">
          <div class="form-row">
            <label for="vm-vcpus">vCPUs</label>
            <input type="number" name="vcpus" id="vm-vcpus" value="1" min="1" required>
          </div>
          <div class="form-row">
            <label for="vm-memory">Memory (MB)</label>
            <input type="number" name="memory_mb" id="vm-memory" value="512" min="1" required>
          </div>
        </div>
      </fieldset>
      <p class="guided-note" data-only="jail">Compute is not available for a jail. A jail shares the owning Comb's kernel, CPUs and memory, so it has no vCPU count or memory size of its own.</p>
      <fieldset class="guided-step-box" data-only="vm">
        <legend>Disk and boot media</legend>
        <div class="form-grid">
          <div class="form-row">
            <label for="iso-picker">Installer image</label>
            <select name="iso_name" id="iso-picker">
              <option value="">None</option>
              {{#INSTALLER}}<option value="{{VALUE}}" data-label="{{LABEL}}"{{#DISABLED}} disabled{{/DISABLED}}>{{LABEL}}</option>{{/INSTALLER}}
            </select>
          </div>
          <div class="form-row">
            <label for="base-image-picker">Base image</label>
            <select name="base_image_name" id="base-image-picker">
              <option value="">None</option>
              {{#BASE_IMAGE}}<option value="{{VALUE}}" data-label="{{LABEL}}" data-default-size-mb="{{DEFAULT_SIZE_MB}}"{{#DISABLED}} disabled{{/DISABLED}}>{{LABEL}}</option>{{/BASE_IMAGE}}
            </select>
          </div>
          <div class="form-row">
            <label for="disk-size-mb">Disk size (MB)</label>
            <input type="number" name="disk_size_mb" id="disk-size-mb" min="0" step="1" placeholder="Colony floor">
            <div class="field-help">Blank uses the Colony's floor, or the chosen base image's default size.</div>
          </div>
          <div class="form-row">
            <label for="clone-source-vm">Clone source</label>
            <select name="clone_source_vm_id" id="clone-source-vm">
              <option value="">None</option>
              {{#CLONE}}<option value="{{VMID}}" data-node-id="{{NODE}}">{{TEXT}}</option>{{/CLONE}}
            </select>
          </div>
          <div class="form-row">
            <label for="clone-source-snapshot">Clone snapshot</label>
            <select name="clone_snapshot_name" id="clone-source-snapshot" disabled>
              <option value="">Select a source VM first</option>
            </select>
          </div>
        </div>
        {{#HAS_DISK_REFUSED}}<div class="guided-refused-title">Why some images are offered disabled</div>{{/HAS_DISK_REFUSED}}
        <ul class="guided-refused" aria-label="Images these fields cannot use">
          {{#INSTALLER_REFUSED}}<li><code>{{VALUE}}</code>: {{REASON}}</li>{{/INSTALLER_REFUSED}}
          {{#BASE_IMAGE_REFUSED}}<li><code>{{VALUE}}</code>: {{REASON}}</li>{{/BASE_IMAGE_REFUSED}}
        </ul>
        <p class="guided-cue" id="storage-cue" aria-live="polite"></p>
      </fieldset>
      <p class="guided-note" data-only="jail">Disk and boot media are not available for a jail. Its root filesystem is a dataset on the owning Comb, populated below.</p>
      <fieldset class="guided-step-box" data-only="jail">
        <legend>Root filesystem</legend>
        <div class="form-grid">
          <div class="form-row">
            <label for="base-template">Base template</label>
            <input type="text" name="base_template" id="base-template" autocomplete="off" spellcheck="false" placeholder="templates/14.1-RELEASE">
            <div class="field-help">A ZFS template dataset on the owner node to clone the root from.</div>
          </div>
          <div class="form-row">
            <label for="base-archive-picker">Base archive</label>
            <select name="base_archive_name" id="base-archive-picker">
              <option value="">None</option>
              {{#ARCHIVE}}<option value="{{VALUE}}" data-label="{{LABEL}}"{{#DISABLED}} disabled{{/DISABLED}}>{{LABEL}}</option>{{/ARCHIVE}}
            </select>
            <div class="field-help">A base.txz-style userland archive extracted into the new root.</div>
          </div>
        </div>
        {{#HAS_ARCHIVE_REFUSED}}<div class="guided-refused-title">Why some images are offered disabled</div>{{/HAS_ARCHIVE_REFUSED}}
        <ul class="guided-refused" aria-label="Images this field cannot use">
          {{#ARCHIVE_REFUSED}}<li><code>{{VALUE}}</code>: {{REASON}}</li>{{/ARCHIVE_REFUSED}}
        </ul>
        <p class="guided-cue" id="rootfs-cue" aria-live="polite"></p>
      </fieldset>
      <p class="guided-note" data-only="vm">Base template and base archive are not available for a virtual machine. A VM boots from its own disk, seeded above.</p>
    </section>

    <section class="guided-pane" data-pane="4" aria-labelledby="pane-network-title" hidden>
      <h2 id="pane-network-title" tabindex="-1">Network</h2>
      <div class="form-grid">
        <div class="form-row">
          <label for="network-picker">Network</label>
          <select name="network_id" id="network-picker">
            <option value="" id="network-default">{{#KIND_VM}}Default bridge{{/KIND_VM}}{{#KIND_JAIL}}None (ip4=inherit){{/KIND_JAIL}}</option>
            {{#NETWORK}}<option value="{{ID}}">{{TEXT}}</option>{{/NETWORK}}
          </select>
          <div class="field-help" id="network-help"></div>
        </div>
        <div class="form-row" data-only="jail">
          <label for="jail-ip-input">IPv4 address</label>
          <input type="text" name="ip_address" id="jail-ip-input" autocomplete="off" spellcheck="false" placeholder="Auto-allocate">
          <div class="field-help" id="jail-ip-help"></div>
        </div>
        <div class="form-row" data-only="vm">
          <label for="desired-state">Initial state</label>
          <select name="desired_state" id="desired-state">
            <option value="stopped">Stopped</option>
            <option value="running">Running</option>
          </select>
        </div>
      </div>
      <p class="guided-note" data-only="jail">Initial state is not available for a jail. A jail is created stopped and started from its own page afterwards.</p>
      <div class="form-row guided-vnet" data-only="jail" id="vnet-row">
        <label class="guided-check" for="vnet-input"><input type="checkbox" name="vnet" id="vnet-input" value="1"> VNET (dedicated network stack)</label>
        <p class="guided-cue" id="vnet-cue" aria-live="polite"></p>
      </div>
      <fieldset class="guided-step-box" data-only="vm">
        <legend>Firewall rules</legend>
        <div class="table-wrap">
          <table>
            <thead><tr><th>Direction</th><th>Action</th><th>Protocol</th><th>Port</th><th>Priority</th><th><span class="sr-only">Remove</span></th></tr></thead>
            <tbody id="firewall-rule-rows"></tbody>
          </table>
        </div>
        <div class="form-actions"><button type="button" class="btn btn-secondary" id="add-firewall-rule">Add rule</button></div>
        <div class="field-help">No rules: all traffic is allowed. A row left at "(unused)" adds no rule.</div>
      </fieldset>
      <p class="guided-note" data-only="jail">Firewall rules are not available for a jail. A jail uses the owning Comb's own pf ruleset.</p>
    </section>

    <section class="guided-pane" data-pane="5" aria-labelledby="pane-review-title" hidden>
      <h2 id="pane-review-title" tabindex="-1">Review</h2>
      <p class="muted">Nothing has been sent yet. Check the answers, then create.</p>
      <dl class="detail-grid guided-review" id="review">
        <dt>Workload type</dt><dd id="review-kind"></dd>
        <dt>Hostname</dt><dd id="review-hostname"></dd>
        <dt>ID</dt><dd id="review-id"></dd>
        <dt>Display name</dt><dd id="review-name"></dd>
        <dt>Owner node</dt><dd id="review-owner"></dd>
        <dt>Replica node</dt><dd id="review-replica"></dd>
        <dt data-only="vm">Compute</dt><dd data-only="vm" id="review-compute"></dd>
        <dt data-only="vm">Disk and boot media</dt><dd data-only="vm" id="review-disk"></dd>
        <dt data-only="vm">Initial state</dt><dd data-only="vm" id="review-state"></dd>
        <dt data-only="vm">Firewall rules</dt><dd data-only="vm" id="review-firewall"></dd>
        <dt data-only="jail">Root filesystem</dt><dd data-only="jail" id="review-rootfs"></dd>
        <dt data-only="jail">VNET</dt><dd data-only="jail" id="review-vnet"></dd>
        <dt>Network</dt><dd id="review-network"></dd>
      </dl>
    </section>

    <div class="guided-actions">
      <button type="button" class="btn btn-secondary" id="guided-back" hidden>Back</button>
      <a class="btn btn-secondary" href="/vms">Cancel</a>
      <span class="guided-actions-gap"></span>
      <button type="button" class="btn btn-primary" id="guided-next">Next</button>
      <button type="submit" class="btn btn-primary" id="guided-submit" hidden>{{SUBMIT_LABEL}}</button>
    </div>
  </form>
</div>
</main>
{{>FOOTER}}
{{>OP_PROGRESS}}
{{#PAGE_DATA}}<script>window.varnelPage = JSON.parse("{{PAGE_JSON}}");</script>{{/PAGE_DATA}}
<script src="/static/guided.js"></script>
</body>
</html>
