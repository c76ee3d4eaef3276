{{%AUTOESCAPE context="HTML"}}<section class="panel replica-freshness">
  <h3>Replica freshness</h3>
  <p><span class="badge not-applicable">unconfigured</span> {{#HAS_REPLICA}}Replica {{REPLICA_NODE}} is named for this {{KIND_WORD}}, but this front end does not yet read how fresh its copy is.{{/HAS_REPLICA}}{{#NO_REPLICA}}This {{KIND_WORD}} has no replica Comb, so there is no copy whose freshness could be measured.{{/NO_REPLICA}}</p>
</section>
