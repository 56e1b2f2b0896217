// Reads trace files with Go's logfmt decoder (github.com/go-logfmt/logfmt, as Debian ships it),
// as a log pipeline's logfmt stage reads them: every line must decode, each key=value pair
// holding one '=' and no key twice. Prints each fault as FILE:LINE: WHY.
// Usage: logfmt_check FILE...   Exit status: 0 when every line of every file decodes.
package main

import (
	"bufio"
	"bytes"
	"fmt"
	"os"

	"github.com/go-logfmt/logfmt"
)

func check(path string) int {
	file, err := os.Open(path)
	if err != nil {
		fmt.Printf("%s: %v\n", path, err)
		return 1
	}
	defer file.Close()
	faults := 0
	lines := bufio.NewScanner(file)
	lines.Buffer(make([]byte, 1<<20), 1<<20)
	for number := 1; lines.Scan(); number++ {
		// A line of its own decoder, so that one fault does not hide the next line's.
		decoder := logfmt.NewDecoder(bytes.NewReader(lines.Bytes()))
		seen := map[string]bool{}
		for decoder.ScanRecord() {
			for decoder.ScanKeyval() {
				if decoder.Value() == nil {
					continue // a word of the line's prefix, or an event's name
				}
				key := string(decoder.Key())
				if seen[key] {
					fmt.Printf("%s:%d: key %s twice: %s\n", path, number, key, lines.Text())
					faults++
				}
				seen[key] = true
			}
		}
		if err := decoder.Err(); err != nil {
			fmt.Printf("%s:%d: %v: %s\n", path, number, err, lines.Text())
			faults++
		}
	}
	if err := lines.Err(); err != nil {
		fmt.Printf("%s: %v\n", path, err)
		faults++
	}
	return faults
}

func main() {
	faults := 0
	for _, path := range os.Args[1:] {
		faults += check(path)
	}
	if faults > 0 {
		os.Exit(1)
	}
}
