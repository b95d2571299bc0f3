import { greet } from "./chunk-Dq81xZ0w.js";
document.getElementById("root").textContent = greet("Tolvane");
