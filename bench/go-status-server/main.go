// Reference server of the status polling benchmark: a minimal net/http server that answers
// every request with the bytes of one file, as the task service's /queryStatus would.
//
//	go-status-server -addr 127.0.0.1:PORT -body FILE
package main

import (
	"flag"
	"log"
	"net/http"
	"os"
)

func main() {
	addr := flag.String("addr", "127.0.0.1:8080", "address to listen on")
	bodyFile := flag.String("body", "", "file whose bytes every reply carries")
	flag.Parse()
	body, err := os.ReadFile(*bodyFile)
	if err != nil {
		log.Fatal(err)
	}
	http.HandleFunc("/", func(w http.ResponseWriter, _ *http.Request) {
		w.Header().Set("Content-Type", "text/plain; charset=utf-8")
		w.Write(body)
	})
	log.Fatal(http.ListenAndServe(*addr, nil))
}
