document.getElementById("root").textContent = "fixture page \u2713";
