{{%AUTOESCAPE context="HTML"}}<details class="config-change-fields">
  <summary>Why is this set? Add change provenance</summary>
  <div class="form-grid">
    <div class="form-row"><label>Origin
      <select name="change_origin">
        <option value="operator" selected>Operator change</option>
        <option value="default">default</option>
        <option value="migration">migration</option>
        <option value="incident">incident</option>
        <option value="automation">automation</option>
      </select></label></div>
    <div class="form-row"><label>Rationale
      <input type="text" name="change_rationale" maxlength="2048" placeholder="Why this value is needed" autocomplete="off"></label></div>
    <div class="form-row"><label>Evidence
      <input type="text" name="change_evidence" maxlength="2048" placeholder="Ticket, incident, ADR, or URL" autocomplete="off"></label></div>
  </div>
  <div class="field-help">The provenance is saved for each keeperd setting this form changes. Existing history is not inferred.</div>
</details>
