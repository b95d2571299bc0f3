self.onmessage = (event) => { self.postMessage({ pages: 0, echo: event.data }); };
