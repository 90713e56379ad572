package main

import (
	"encoding/json"
	"fmt"
	"net/http"
	"strconv"
	"time"
)

type pathStats struct {
	ID         int    `json:"id"`
	Remote     string `json:"remote"`
	User       string `json:"user"`
	UserAgent  string `json:"user_agent"`
	Compressed bool   `json:"compressed"`
	Live       bool   `json:"live"`
	AgeMs      int64  `json:"age_ms"`
	BytesIn    int64  `json:"bytes_in"`
	BytesOut   int64  `json:"bytes_out"`
	FramesOut  int64  `json:"frames_out"`
}

type sessionStats struct {
	ID          string      `json:"id"`
	Closed      bool        `json:"closed"`
	Silent      bool        `json:"silent"`
	LivePaths   int         `json:"live_paths"`
	Paths       []pathStats `json:"paths"`
	Streams     int64       `json:"streams"`
	OpenStreams int         `json:"open_streams"`
}

type serverStats struct {
	Upgrades       int64          `json:"upgrades"`
	Refused401     int64          `json:"refused_401"`
	Refused402     int64          `json:"refused_402"`
	Connects       int64          `json:"connects"`
	ConnectRefused int64          `json:"connect_refused"`
	UDPAssociates  int64          `json:"udp_associates"`
	PathsKilled    int            `json:"paths_killed"`
	Sessions       []sessionStats `json:"sessions"`
}

func (s *session) stats() sessionStats {
	s.mu.Lock()
	defer s.mu.Unlock()
	out := sessionStats{
		ID: s.id, Closed: s.closedFlag, Silent: s.silent.Load(), LivePaths: len(s.paths),
		Streams: s.streams.Load(), Paths: []pathStats{},
	}
	if s.mux != nil && !s.closedFlag {
		out.OpenStreams = s.mux.NumStreams()
	}
	for _, p := range s.allPaths {
		out.Paths = append(out.Paths, pathStats{
			ID: p.id, Remote: p.info.remote, User: p.info.user, UserAgent: p.info.userAgent,
			Compressed: p.info.compressed, Live: !p.dead.Load(),
			AgeMs:   time.Since(p.opened).Milliseconds(),
			BytesIn: p.bytesIn.Load(), BytesOut: p.bytesOut.Load(), FramesOut: p.framesOut.Load(),
		})
	}
	return out
}

// Stats is a snapshot of the counters and of every session the server has seen.
func (srv *Server) Stats() serverStats {
	srv.mu.Lock()
	sessions := append([]*session(nil), srv.order...)
	killed := srv.killed
	srv.mu.Unlock()
	out := serverStats{
		Upgrades: srv.upgrades.Load(), Refused401: srv.refused401.Load(),
		Refused402: srv.refused402.Load(), Connects: srv.connects.Load(),
		ConnectRefused: srv.connectRefused.Load(), UDPAssociates: srv.udpAssociates.Load(),
		PathsKilled: killed, Sessions: []sessionStats{},
	}
	for _, s := range sessions {
		out.Sessions = append(out.Sessions, s.stats())
	}
	return out
}

// KillPath retires a live path of a session (the newest open session when id is empty): the
// one with the given path id, or the oldest when pathID is 0.
func (srv *Server) KillPath(id string, pathID int, abrupt bool) (int, error) {
	s := srv.find(id)
	if s == nil {
		return 0, fmt.Errorf("no such session")
	}
	s.mu.Lock()
	var p *path
	for _, q := range s.paths {
		if pathID == 0 || q.id == pathID {
			p = q
			break
		}
	}
	s.mu.Unlock()
	if p == nil {
		return 0, fmt.Errorf("session has no live path")
	}
	srv.mu.Lock()
	srv.killed++
	srv.mu.Unlock()
	s.killPath(p, abrupt)
	return p.id, nil
}

func (srv *Server) adminHandler() http.Handler {
	mux := http.NewServeMux()
	mux.HandleFunc("/stats", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "application/json")
		json.NewEncoder(w).Encode(srv.Stats())
	})
	post := func(h func(w http.ResponseWriter, r *http.Request)) http.HandlerFunc {
		return func(w http.ResponseWriter, r *http.Request) {
			if r.Method != http.MethodPost {
				http.Error(w, "POST only", http.StatusMethodNotAllowed)
				return
			}
			h(w, r)
		}
	}
	mux.HandleFunc("/kill-path", post(func(w http.ResponseWriter, r *http.Request) {
		q := r.URL.Query()
		pathID, _ := strconv.Atoi(q.Get("path"))
		id, err := srv.KillPath(q.Get("session"), pathID, q.Get("abrupt") == "1")
		if err != nil {
			http.Error(w, err.Error(), http.StatusNotFound)
			return
		}
		fmt.Fprintf(w, "%d\n", id)
	}))
	mux.HandleFunc("/silent", post(func(w http.ResponseWriter, r *http.Request) {
		s := srv.find(r.URL.Query().Get("session"))
		if s == nil {
			http.Error(w, "no such session", http.StatusNotFound)
			return
		}
		s.silent.Store(r.URL.Query().Get("on") != "0")
		fmt.Fprintln(w, "ok")
	}))
	mux.HandleFunc("/close-session", post(func(w http.ResponseWriter, r *http.Request) {
		s := srv.find(r.URL.Query().Get("session"))
		if s == nil {
			http.Error(w, "no such session", http.StatusNotFound)
			return
		}
		s.Close()
		fmt.Fprintln(w, "ok")
	}))
	return mux
}
