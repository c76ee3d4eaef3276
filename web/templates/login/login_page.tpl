{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="login-layout">
<main class="login-card" id="main-content">
  <a class="login-brand" href="/"><img src="/static/varnel-logo.svg" alt="Varnel"></a>
  <h1>Log in</h1>
  <p class="muted">Manage the Varnel Colony.</p>
  {{#BOOTSTRAP_PENDING}}<p class="login-notice">No Varnel accounts exist yet on this Comb - the first successful login here becomes Admin.</p>{{/BOOTSTRAP_PENDING}}
  <form method="post" action="/login" class="login-form">
    <div class="form-row">
      <label for="login-username">Username</label>
      <input id="login-username" name="username" type="text" autocomplete="username" autocapitalize="none" spellcheck="false" required autofocus>
    </div>
    <div class="form-row">
      <label for="login-password">Password</label>
      <input id="login-password" name="password" type="password" autocomplete="current-password" required>
    </div>
    {{#NEXT}}<input type="hidden" name="next" value="{{NEXT_URL}}">{{/NEXT}}
    <button class="btn btn-primary login-submit" type="submit">Log in</button>
  </form>
  {{#HAS_LOGIN_ERROR}}<p class="error-line" role="alert">{{LOGIN_ERROR}}</p>{{/HAS_LOGIN_ERROR}}
</main>
</body>
</html>
