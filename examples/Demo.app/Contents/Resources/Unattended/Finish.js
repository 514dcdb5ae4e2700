// Nothing to read back to anyone: the summary is in the log and the report.
/** @type {HTMLButtonElement} */ (document.getElementById("quit")).click();
