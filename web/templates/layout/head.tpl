{{%AUTOESCAPE context="HTML"}}<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Varnel</title>
<link rel="icon" href="/static/favicon.ico" sizes="any">
<link rel="icon" href="/static/varnel-mark.png" type="image/png">
<link rel="apple-touch-icon" href="/static/varnel-mark.png">
<script>document.documentElement.setAttribute("data-theme", "dark");</script>
<script src="/static/htmx.min.js"></script>
<link rel="stylesheet" href="/static/style.css">
</head>
