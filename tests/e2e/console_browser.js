// What the console page's browser drivers share: headless Chromium that accepts the front end's
// certificate (it names its Comb, not the loopback address the browser uses), the "ok <check>" /
// "FAIL <check>: <why>" lines the tests read, and a driver's end on an uncaught error.
const { chromium } = require("playwright-core");

function launch() {
  const args = ["--ignore-certificate-errors"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath: "/usr/bin/chromium", args });
}

function check(name, ok, why) {
  console.log(ok ? `ok ${name}` : `FAIL ${name}: ${why}`);
}

// Runs the driver; an error it throws is a failed check and exit status 1.
function drive(main) {
  main().catch((e) => {
    console.error(e);
    console.log(`FAIL driver: ${e.message}`);
    process.exit(1);
  });
}

module.exports = { launch, check, drive };
