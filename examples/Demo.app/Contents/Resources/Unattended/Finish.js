// Nothing to read back to anyone: the summary is in the log and the report.
document.getElementById("quit").click();
